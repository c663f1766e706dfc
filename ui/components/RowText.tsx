import type { ReactNode } from 'react';
import styles from './RowText.module.css';

type Props = {
  title: ReactNode;
  sub?: ReactNode;
  /** `large`: the bigger rows a guest reads from a step back (search results, saved playlists). */
  size?: 'normal' | 'large';
  /** The row's song or station is the one playing. */
  current?: boolean;
  className?: string;
};

/** A row's title with an optional line under it, each cut short on one line; it takes the row's spare width. */
export function RowText({ title, sub, size = 'normal', current = false, className }: Props) {
  const classes = [styles.text, size === 'large' && styles.large, className].filter(Boolean).join(' ');
  return (
    <span className={classes} data-current={current || undefined}>
      <span className={styles.title}>{title}</span>
      {sub !== undefined && <span className={styles.sub}>{sub}</span>}
    </span>
  );
}
