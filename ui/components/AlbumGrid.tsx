import type { CSSProperties } from 'react';
import { useFeatures } from '../foundation/settings/useFeatures';
import type { Album } from '../library/types';
import { AlbumCard } from './AlbumCard';
import { albumColumns } from './layout_rules';
import { useWindowWidth } from './useWindowWidth';
import styles from './AlbumGrid.module.css';

type Props = {
  albums: readonly Album[];
  loading?: boolean;
  title?: string;
  emptyMessage?: string;
  onOpen: (album: Album) => void;
  highlightTerm?: string;
  showYear?: boolean;
};

/** A short album list in the cover-size grid; long lists use the virtual grid instead. */
export function AlbumGrid({ albums, loading = false, title, emptyMessage = 'Nothing here yet.', onOpen, highlightTerm, showYear }: Props) {
  const { coverSize } = useFeatures();
  const columns = albumColumns(useWindowWidth(), coverSize);
  return (
    <section className={styles.section}>
      {title && <h2 className={styles.title}>{title}</h2>}
      {albums.length === 0 ? (
        <p className={styles.message}>{loading ? 'Loading…' : emptyMessage}</p>
      ) : (
        <div className={styles.grid} style={{ '--columns': columns } as CSSProperties}>
          {albums.map((album, i) => (
            <AlbumCard key={`${album.source ?? ''}:${album.id}`} album={album} index={i} onOpen={onOpen} highlightTerm={highlightTerm} showYear={showYear} />
          ))}
        </div>
      )}
    </section>
  );
}
