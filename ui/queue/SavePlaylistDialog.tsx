import { useEffect, useState } from 'react';
import { Button } from '../components/Button';
import { Dialog } from '../components/Dialog';
import { KeyboardScope, MAX_LENGTH, TouchTextField, useTextModel } from '../input';
import { useLibrary } from '../library/LibraryProvider';
import { usePlayerState } from '../playback/PlayerProvider';
import { savePlaylist, saveTarget } from '../playlists/playlist_store';
import styles from './QueuePanel.module.css';

const TARGET_NOTES = {
  server: 'Saves to your Navidrome server. Syncs across devices and survives kiosk resets.',
  device: 'Saves to this device (local songs can’t live on the server).',
} as const;

/** Names the queue and saves it where all of its songs can live. */
export function SavePlaylistDialog({ onClose }: { onClose: () => void }) {
  const queue = usePlayerState((s) => s.queue);
  const client = useLibrary();
  const name = useTextModel();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const target = saveTarget(client, queue);
  // The name field takes the keys as the dialog opens.
  const [activate, setActivate] = useState(0);
  useEffect(() => setActivate(1), []);

  const save = async () => {
    if (busy) return;
    const trimmed = name.read().value.trim();
    if (!trimmed) return setError('Give the playlist a name first.');
    if (queue.length === 0) return setError('The playlist is empty. Nothing to save.');
    setBusy(true);
    setError(null);
    try {
      await savePlaylist(client, trimmed, queue);
      name.clear();
      onClose();
    } catch {
      setError('Could not save the playlist. Check the connection and try again.');
    } finally {
      setBusy(false);
    }
  };
  const close = () => {
    if (!busy) onClose();
  };

  return (
    <KeyboardScope>
      <Dialog title="Save playlist" onClose={close}>
        <div className={styles.dialogBody}>
          <TouchTextField
            model={name}
            label="Playlist name"
            placeholder="Playlist name…"
            maxLength={MAX_LENGTH.playlistName}
            actionLabel="Save"
            onAction={() => void save()}
            onEscape={close}
            activateSignal={activate}
          />
          <p className={styles.note}>{TARGET_NOTES[target]}</p>
          {error && (
            <p className={styles.error} role="alert">
              {error}
            </p>
          )}
          <div className={styles.dialogButtons}>
            <Button variant="ghost" onClick={close} disabled={busy}>
              Cancel
            </Button>
            <Button variant="primary" onClick={() => void save()} disabled={busy}>
              Save
            </Button>
          </div>
        </div>
      </Dialog>
    </KeyboardScope>
  );
}
