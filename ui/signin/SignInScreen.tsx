import { useState } from 'react';
import type { SignIn } from '../app/session';
import { Button } from '../components/Button';
import { storedLocalChoice } from '../foundation/settings';
import { LocalLibraryClient } from '../library/local_library_client';
import { BrandedPage } from '../components/BrandedPage';
import styles from './SignInScreen.module.css';

/**
 * Opens the local library with the folder stored on this device. Choosing a source, a
 * music server or a folder happens in the full set-up screen.
 */
export function SignInScreen({ onSignedIn }: { onSignedIn: (clients: SignIn) => Promise<void> }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const folder = storedLocalChoice.read().path;

  const open = async () => {
    setBusy(true);
    setError(null);
    const local = new LocalLibraryClient();
    if (!(await local.ping())) {
      setError('The Local Library server is not responding.');
      setBusy(false);
      return;
    }
    await onSignedIn({ local });
  };

  return (
    <BrandedPage>
      <p className={styles.source}>Local Library</p>
      <p className={styles.folder}>{folder ? folder : 'No music folder is set on this device yet.'}</p>
      {error && (
        <p className={styles.error} role="alert">
          {error}
        </p>
      )}
      <Button variant="primary" disabled={busy} onClick={() => void open()}>
        {busy ? 'Connecting…' : 'Open Local Library'}
      </Button>
    </BrandedPage>
  );
}
