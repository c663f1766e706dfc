// Places in the main layout whose full screens are built on their own; until then each
// shows the little it can with what the player already knows.
import { usePlayerState } from '../playback/PlayerProvider';
import styles from './MainLayout.module.css';

export function PlaylistPanel() {
  const queue = usePlayerState((s) => s.queue);
  const index = usePlayerState((s) => s.currentIndex);
  return (
    <aside className={styles.panel} aria-label="Queue">
      <h2 className={styles.panelTitle}>Queue</h2>
      {queue.length === 0 ? (
        <p className={styles.empty}>Nothing queued yet. Pick a song to start.</p>
      ) : (
        <ol className={styles.queue}>
          {queue.map((song, i) => (
            <li key={`${i}-${song.id}`} aria-current={i === index ? 'true' : undefined}>
              <span className={styles.songTitle}>{song.title}</span>
              <span className={styles.songArtist}>{song.artist}</span>
            </li>
          ))}
        </ol>
      )}
    </aside>
  );
}
