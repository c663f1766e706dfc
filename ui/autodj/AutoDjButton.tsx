import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import { useFeatures } from '../foundation/settings/useFeatures';
import { usePlayerActions, usePlayerState } from '../playback/PlayerProvider';
import styles from './AutoDjButton.module.css';

type Props = { kind: 'album' | 'artist'; id: string };

/** Puts a whole album or artist in Auto DJ's picks, or takes it out; absent while Auto DJ is off. */
export function AutoDjButton({ kind, id }: Props) {
  const { autoDj } = useFeatures();
  const { toggleStarAlbum, toggleStarArtist } = usePlayerActions();
  const picked = usePlayerState((s) => (kind === 'album' ? s.favoriteAlbumIds : s.favoriteArtistIds).has(id));
  if (!autoDj) return null;
  const toggle = () => void (kind === 'album' ? toggleStarAlbum(id) : toggleStarArtist(id));
  return (
    <Button variant={picked ? 'primary' : 'secondary'} className={styles.button} aria-pressed={picked} onClick={toggle}>
      <Icon name="favorites" size={20} /> {picked ? 'In Auto DJ' : 'Auto DJ'}
    </Button>
  );
}
