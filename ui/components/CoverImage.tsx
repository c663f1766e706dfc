import { useState } from 'react';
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

/** A square cover that keeps its place while loading and shows an icon when there is none. */
export function CoverImage({ src, alt, eager = false, icon = 'albums', round = false, className }: Props) {
  const [failed, setFailed] = useState<string | null>(null);
  const classes = [styles.cover, round && styles.round, className].filter(Boolean).join(' ');
  return (
    <div className={classes}>
      {src && failed !== src ? (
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
