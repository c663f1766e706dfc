import { useLibrarySession, useSessionState } from '../session/SessionProvider';
import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import { storedLocalChoice } from '../foundation/settings';
import styles from './ScanTroubleBanner.module.css';

/**
 * The music folder could not be scanned (a drive pulled out, a share gone): the catalogue
 * found before stays on screen and the folder is tried again by itself; this says so.
 */
export function ScanTroubleBanner() {
  const session = useLibrarySession();
  const { scan, local } = useSessionState();
  if (!local || scan.phase !== 'failed') return null;
  const folder = storedLocalChoice.read().path ?? '';
  const missing = scan.error === 'Folder not found';
  return (
    <aside className={styles.banner} role="alert" aria-label="Music folder">
      <p className={styles.heading}>
        <Icon name="warning" size={18} />
        {missing ? 'Music folder not found' : "Couldn't scan the music folder"}
      </p>
      {folder && <p className={styles.folder}>{folder}</p>}
      <p className={styles.note}>
        {missing ? 'Showing the music found before. ' : `${scan.error} `}
        Vellumox looks again by itself every few seconds.
      </p>
      <div className={styles.actions}>
        <Button disabled={scan.retrying} onClick={() => void session.retryScan()}>
          {scan.retrying ? 'Scanning…' : 'Look again now'}
        </Button>
      </div>
    </aside>
  );
}
