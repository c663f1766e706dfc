import type { ButtonHTMLAttributes } from 'react';
import { Button } from './Button';
import styles from './IconButton.module.css';

type Props = ButtonHTMLAttributes<HTMLButtonElement> & {
  /** An icon says nothing to a screen reader or a test: the name is not optional. */
  'aria-label': string;
  /** `plain`: the bare icon, as in the player bar; `raised`: on a filled disc, as in the top bar. */
  variant?: 'plain' | 'raised';
};

/** A round, touch-sized button that shows only an icon; a pressed toggle lights up. */
export function IconButton({ variant = 'plain', className, ...rest }: Props) {
  return <Button variant={variant === 'plain' ? 'plain' : 'secondary'} round className={[styles.icon, className].filter(Boolean).join(' ')} {...rest} />;
}
