import { useState } from 'react';
import { useLoad } from '../screen/useLoad';
import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import { DownloadButton } from './DownloadButton';
import { dismissUpdate, fetchUpdateStatus } from './update_status';
import styles from './UpdateBanner.module.css';

/** Tells the operator about a newer version, once per page unless told "Later"; `held` waits. */
export function UpdateBanner({ held = false }: { held?: boolean }) {
  const load = useLoad('update-status', fetchUpdateStatus);
  const [later, setLater] = useState(false);
  const [showChanges, setShowChanges] = useState(false);

  const status = load.status === 'ready' ? load.data : null;
  if (held || !status || later || !status.updateAvailable || status.suppressed) return null;
  const latest = status.latestVersion ?? status.currentVersion;

  const dontRemind = async () => {
    setLater(true);
    await dismissUpdate(status.latestVersion ?? '');
    setLater(false);
    load.reload();
  };

  return (
    <aside className={styles.banner} aria-label="Update available">
      <p className={styles.heading}>
        <Icon name="download" size={18} />
        Update available
      </p>
      <p className={styles.version}>New version {latest}</p>
      <p className={styles.note}>You're on {status.currentVersion}. No rush, keep your version if you like it.</p>
      {status.changelog.length > 0 && (
        <>
          <button type="button" className={styles.toggle} aria-expanded={showChanges} onClick={() => setShowChanges((v) => !v)}>
            What's new
          </button>
          {showChanges && (
            <ul className={styles.changes}>
              {status.changelog.map((c, i) => (
                <li key={i}>• {c}</li>
              ))}
            </ul>
          )}
        </>
      )}
      <div className={styles.actions}>
        <DownloadButton url={status.downloadUrl} />
        <Button onClick={() => setLater(true)}>Later</Button>
        <Button variant="ghost" onClick={() => void dontRemind()}>
          Don't remind me
        </Button>
      </div>
    </aside>
  );
}
