import { Button } from './Button';
import styles from './LoadError.module.css';

/**
 * A load that failed, in the system's own words. The screen tries again by itself while it
 * is shown; "Try again" does it now.
 */
export function LoadError({ text, onRetry }: { text: string; onRetry: () => void }) {
  return (
    <div className={styles.box} role="alert">
      <p className={styles.text}>{text}</p>
      <Button onClick={onRetry}>Try again</Button>
    </div>
  );
}
