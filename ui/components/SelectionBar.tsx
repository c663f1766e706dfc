import { Button } from './Button';
import styles from './SelectionBar.module.css';

type Props = { count: number; onPlay: () => void; onAdd: () => void; onClear: () => void };

/** Floats over a list while songs are selected. */
export function SelectionBar({ count, onPlay, onAdd, onClear }: Props) {
  if (count === 0) return null;
  return (
    <div className={styles.bar} role="toolbar" aria-label="Selection">
      <span className={styles.count}>{count} selected</span>
      <Button variant="primary" onClick={onPlay}>
        Play Selected
      </Button>
      <Button onClick={onAdd}>Add to Playlist</Button>
      <Button variant="ghost" round aria-label="Clear selection" onClick={onClear}>
        ✕
      </Button>
    </div>
  );
}
