import type { ButtonHTMLAttributes } from 'react';
import styles from './Button.module.css';

type Props = ButtonHTMLAttributes<HTMLButtonElement> & {
  /** `plain`: no fill or border, for icons in rows and toolbars. */
  variant?: 'primary' | 'secondary' | 'ghost' | 'plain';
  /** A square, icon-only button; give it a title or aria-label. */
  round?: boolean;
};

/** A touch-sized button (at least 48 x 48 px). */
export function Button({ variant = 'secondary', round = false, className, type = 'button', ...rest }: Props) {
  const classes = [styles.button, variant !== 'secondary' && styles[variant], round && styles.round, className]
    .filter(Boolean)
    .join(' ');
  return <button type={type} className={classes} {...rest} />;
}
