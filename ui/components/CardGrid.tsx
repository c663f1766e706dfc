import type { CSSProperties, ReactNode } from 'react';
import styles from './CardGrid.module.css';

type GridProps = {
  /** The narrowest a column may be, in px; the grid fits as many as the width allows. */
  min: number;
  /** The least height of each card, in px. */
  height?: number;
  /** Stretch a short row of cards across the width rather than keep the empty columns. */
  fit?: boolean;
  className?: string;
  children: ReactNode;
};

/** Cards in as many equal columns as fit. */
export function CardGrid({ min, height, fit = false, className, children }: GridProps) {
  const classes = [styles.grid, fit && styles.fit, className].filter(Boolean).join(' ');
  return (
    <div className={classes} style={{ '--card-min': `${min}px`, '--card-height': height === undefined ? undefined : `${height}px` } as CSSProperties}>
      {children}
    </div>
  );
}

type CardProps = {
  title: ReactNode;
  line?: ReactNode;
  /** A note kept at the card's foot, in the accent colour. */
  foot?: ReactNode;
  /** `plain`: a flat card; `raised`: lit from its corner; `accent`: tinted with the accent colour. */
  tone?: 'plain' | 'raised' | 'accent';
  className?: string;
  onClick: () => void;
};

/** A large tappable card: a title, a line under it, and an optional foot. */
export function Card({ title, line, foot, tone = 'plain', className, onClick }: CardProps) {
  return (
    <button type="button" className={[styles.card, styles[tone], className].filter(Boolean).join(' ')} onClick={onClick}>
      <span className={styles.title}>{title}</span>
      {line !== undefined && <span className={styles.line}>{line}</span>}
      {foot !== undefined && <span className={styles.foot}>{foot}</span>}
    </button>
  );
}
