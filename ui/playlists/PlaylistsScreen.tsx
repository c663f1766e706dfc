import { useEffect, useState } from 'react';
import type { ScreenProps } from '../screen/props';
import { useRetryWhileShown } from '../screen/useLoad';
import { useViewActive } from '../screen/useViewActive';
import { Icon } from '../components/Icon';
import { LoadError } from '../components/LoadError';
import { RowText } from '../components/RowText';
import { durationText } from '../browse/counts';
import { useLibrary } from '../library/LibraryProvider';
import { usePlayerActions } from '../playback/PlayerProvider';
import { deletePlaylist, listPlaylists, loadPlaylist, type PlaylistEntry } from './playlist_store';
import styles from './PlaylistsScreen.module.css';

const songsText = (n: number) => `${n} song${n === 1 ? '' : 's'}`;
const keyOf = (p: PlaylistEntry) => `${p.source}:${p.id}`;

/** Saved playlists of this device and the music server; a tap loads one into the queue. */
export const PLAYLISTS_FAILED = "Couldn't load playlists. Check the connection and try again.";

export function PlaylistsScreen(_: ScreenProps) {
  const client = useLibrary();
  const active = useViewActive();
  const { playQueue } = usePlayerActions();
  const [list, setList] = useState<PlaylistEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [loading, setLoading] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const { attempt, retry } = useRetryWhileShown(error ? 'failed' : list === null ? 'pending' : 'ok', active);

  // Listed afresh each time the tab is shown.
  useEffect(() => {
    if (!active) return;
    let live = true;
    setList(null);
    setError(null);
    setMessage(null);
    listPlaylists(client).then(
      (l) => {
        if (live) setList(l);
      },
      () => {
        if (!live) return;
        setError(PLAYLISTS_FAILED);
        setList([]);
      },
    );
    return () => {
      live = false;
    };
  }, [active, client, attempt]);

  const load = async (p: PlaylistEntry) => {
    if (loading) return;
    setLoading(keyOf(p));
    setMessage(null);
    try {
      const songs = await loadPlaylist(client, p);
      if (songs.length === 0) setMessage(`"${p.name}" is empty.`);
      else playQueue(songs, 0);
    } catch {
      setMessage('Could not load that playlist.');
    } finally {
      setLoading(null);
    }
  };
  const remove = async (p: PlaylistEntry) => {
    setConfirming(null);
    try {
      await deletePlaylist(client, p);
      setList((l) => (l ? l.filter((x) => keyOf(x) !== keyOf(p)) : l));
    } catch {
      setMessage('Could not delete that playlist.');
    }
  };

  return (
    <div className={styles.page}>
      <h1 className={styles.title}>Playlists</h1>
      <p className={styles.hint}>Tap a playlist to load it into the queue. Save new ones with the bookmark button on the playlist panel.</p>
      {message && (
        <p className={styles.message} role="status">
          {message}
        </p>
      )}
      {error && <LoadError text={error} onRetry={retry} />}
      {list === null ? (
        <p className={styles.hint}>Loading playlists…</p>
      ) : list.length === 0 ? (
        <div className={styles.empty}>
          <p className={styles.emptyTitle}>No saved playlists yet.</p>
          <p className={styles.hint}>Build a queue, then tap the bookmark on the playlist panel to save it.</p>
        </div>
      ) : (
        <ul className={styles.list}>
          {list.map((p) => (
            <li key={keyOf(p)} className={styles.row}>
              <button type="button" className={styles.rowMain} disabled={loading !== null} onClick={() => void load(p)}>
                <Icon name="playlists" />
                <RowText size="large" title={p.name} sub={`${songsText(p.songCount ?? 0)} · ${durationText(p.duration)}`} />
                <span className={styles.badge}>{p.source === 'server' ? 'Server' : 'Device'}</span>
              </button>
              {confirming === keyOf(p) ? (
                <button type="button" className={`${styles.delete} ${styles.confirm}`} onClick={() => void remove(p)}>
                  Delete?
                </button>
              ) : (
                <button type="button" className={styles.delete} aria-label="Delete playlist" title="Delete playlist" onClick={() => setConfirming(keyOf(p))}>
                  <Icon name="close" size={20} />
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
