import { Spinner } from '../components/Activity';
import { useLibrarySession, useSessionState } from '../app/SessionProvider';
import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import { BrandedPage } from '../components/BrandedPage';
import styles from './FirstScanScreen.module.css';

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function scanCounts(albums: number, songs: number): string {
  return `${plural(albums, 'album')} · ${plural(songs, 'song')} found`;
}

/** While a new folder is scanned for the first time; the session watches the scan. */
export function FirstScanScreen() {
  const session = useLibrarySession();
  const { scan } = useSessionState();

  return (
    <BrandedPage>
      {scan.phase === 'failed' ? (
        <>
          <Icon name="warning" size={40} />
          <h1 className={styles.title}>Couldn't scan that folder</h1>
          <p className={styles.error}>{scan.error}</p>
          <Button variant="primary" disabled={scan.retrying} onClick={() => void session.retryScan()}>
            {scan.retrying ? 'Scanning…' : 'Retry scan'}
          </Button>
          <p className={styles.note}>Wrong folder? Check the path in Setup and restart Vellumox.</p>
        </>
      ) : (
        <>
          <Spinner size={44} label="Scanning" />
          <h1 className={styles.title}>Scanning your library…</h1>
          <p className={styles.counts} aria-live="polite">
            {scanCounts(scan.albums, scan.songs)}
          </p>
          <p className={styles.note}>One-time first scan. Vellumox is building your music index.</p>
        </>
      )}
    </BrandedPage>
  );
}
