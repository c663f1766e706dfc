import type { CSSProperties } from 'react';
import { useFeatures } from '../foundation/settings/useFeatures';
import { useLibrary } from '../library/LibraryProvider';
import type { Album } from '../library/types';
import { CoverImage } from './CoverImage';
import { highlight } from './highlight';
import styles from './AlbumCard.module.css';

/** How many covers at the top of a screen load at once. */
export const EAGER_COVERS = 12;
/** Cards past the first screenful come in by scrolling, which is motion enough. */
const ANIMATED_CARDS = 24;

type Props = {
  album: Album;
  index: number;
  onOpen: (album: Album) => void;
  highlightTerm?: string;
  showYear?: boolean;
};

export function AlbumCard({ album, index, onOpen, highlightTerm, showYear = true }: Props) {
  const client = useLibrary();
  const { sourceBadges } = useFeatures();
  const local = album.source === 'local';
  const badge = local && client.hasBothSources && sourceBadges !== false;
  const style = index < ANIMATED_CARDS ? ({ animationDelay: `${Math.min(index % 12, 8) * 40}ms` } as CSSProperties) : undefined;
  return (
    <button type="button" className={`${styles.card} ${index < ANIMATED_CARDS ? styles.enter : ''}`} style={style} onClick={() => onOpen(album)}>
      <span className={styles.coverBox}>
        <CoverImage src={client.getCoverUrl(album.coverArt || album.id, 300)} alt="" eager={index < EAGER_COVERS} />
        {badge && <span className={styles.badge}>Local</span>}
      </span>
      <span className={styles.name}>{highlight(album.name ?? '', highlightTerm)}</span>
      <span className={styles.meta}>
        {showYear && album.year ? `${album.year} · ` : ''}
        {album.artist}
      </span>
    </button>
  );
}
