import { useEffect, useState } from 'react';
import { Icon, type IconName } from './Icon';
import styles from './CoverImage.module.css';

type Props = {
  src: string | null;
  alt: string;
  /** The first covers on a screen load at once; the rest when they near the screen. */
  eager?: boolean;
  icon?: IconName;
  round?: boolean;
  className?: string;
};

/**
 * How long a lazy cover must stay on or near the screen before it loads: a fling passes rows
 * by faster than this, so it neither fetches nor decodes covers nobody saw.
 */
export const COVER_SETTLE_MS = 120;

/** A square cover that keeps its place while loading and shows an icon when there is none. */
export function CoverImage({ src, alt, eager = false, icon = 'albums', round = false, className }: Props) {
  const [failed, setFailed] = useState<string | null>(null);
  const [settled, setSettled] = useState(eager);
  useEffect(() => {
    if (settled) return;
    const timer = setTimeout(() => setSettled(true), COVER_SETTLE_MS);
    return () => clearTimeout(timer);
  }, [settled]);
  const classes = [styles.cover, round && styles.round, className].filter(Boolean).join(' ');
  return (
    <div className={classes}>
      {src && !settled ? null : src && failed !== src ? (
        <img
          src={src}
          alt={alt}
          loading={eager ? 'eager' : 'lazy'}
          fetchPriority={eager ? 'high' : 'auto'}
          decoding="async"
          draggable={false}
          onError={() => setFailed(src)}
        />
      ) : (
        <span className={styles.fallback} role="img" aria-label={alt}>
          <Icon name={icon} size={40} />
        </span>
      )}
    </div>
  );
}
