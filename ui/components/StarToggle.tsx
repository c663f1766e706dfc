import { Button } from './Button';
import { Icon } from './Icon';
import styles from './StarToggle.module.css';

/** The star beside a song that adds it to Auto DJ's picks, filled while it is in them. */
export function StarToggle({ starred, title, onToggle }: { starred: boolean; title: string; onToggle: () => void }) {
  return (
    <Button variant="plain" round className={styles.star} aria-pressed={starred} aria-label={`Auto DJ: ${title}`} onClick={onToggle}>
      <Icon name="favorites" size={22} />
    </Button>
  );
}
