import { Spinner } from '../components/Activity';
import { useLibrarySession, useSessionState } from '../session/SessionProvider';
import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import { BrandedPage } from '../components/BrandedPage';
import { storedLocalChoice } from '../foundation/settings';
import styles from './FirstScanScreen.module.css';

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function scanCounts(albums: number, songs: number): string {
  return `${plural(albums, 'album')} · ${plural(songs, 'song')} found`;
}

/** While a new folder is scanned for the first time; the session watches the scan. */
export function FirstScanScreen({ onChangeSource }: { onChangeSource: () => void }) {
  const session = useLibrarySession();
  const { scan } = useSessionState();
  const folder = storedLocalChoice.read().path ?? '';

  return (
    <BrandedPage>
      {scan.phase === 'failed' ? (
        <>
          <Icon name="warning" size={40} />
          <h1 className={styles.title}>Couldn't scan that folder</h1>
          <p className={styles.error}>{scan.error}</p>
          {folder && <p className={styles.folder}>{folder}</p>}
          <Button variant="primary" disabled={scan.retrying} onClick={() => void session.retryScan()}>
            {scan.retrying ? 'Scanning…' : 'Retry scan'}
          </Button>
          <p className={styles.note}>Wrong folder? Choose another one on the sign-in screen. A drive plugged back in is found by itself.</p>
          <Button onClick={onChangeSource}>Choose another folder</Button>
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
