import type { CSSProperties } from 'react';
import styles from './Activity.module.css';

/** A turning ring; with a label it is announced as progress, without one it is decoration. */
export function Spinner({ size = 16, label, className }: { size?: number; label?: string; className?: string }) {
  const style = { '--spinner-size': `${size}px` } as CSSProperties;
  return label ? (
    <span className={[styles.spinner, className].filter(Boolean).join(' ')} style={style} role="progressbar" aria-label={label} />
  ) : (
    <span className={[styles.spinner, className].filter(Boolean).join(' ')} style={style} aria-hidden="true" />
  );
}

/** Three bouncing bars: something is playing. */
export function EqualizerBars() {
  return (
    <span className={styles.eq} aria-hidden="true">
      <i />
      <i />
      <i />
    </span>
  );
}
