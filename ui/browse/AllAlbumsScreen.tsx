import { useEffect, useMemo, useState } from 'react';
import type { ScreenProps } from '../screen/props';
import { useLibraryRevision } from '../session/SessionProvider';
import { useRetryWhileShown } from '../screen/useLoad';
import { useViewActive } from '../screen/useViewActive';
import { AlbumCard } from '../components/AlbumCard';
import { LoadError } from '../components/LoadError';
import { albumColumns, albumRowHeight } from '../components/layout_rules';
import { LetterRail } from '../components/LetterRail';
import { useTypeToJump } from '../components/useTypeToJump';
import { useWindowWidth } from '../components/useWindowWidth';
import { VirtualGrid } from '../components/VirtualGrid';
import { useFeatures } from '../foundation/settings/useFeatures';
import { useLibrary } from '../library/LibraryProvider';
import type { Album } from '../library/types';
import { loadAllAlbums } from './album_pages';
import { albumsText } from './counts';
import styles from './browse.module.css';

export const nameOf = (x: { sortName?: string; name?: string }) => x.sortName || x.name || '';

export const ALBUMS_FAILED = "Couldn't load albums. Check the connection and try again.";

/** Every album, A to Z: the first 200 at once, the rest in pages as they come. */
export function AllAlbumsScreen({ onOpenAlbum }: ScreenProps) {
  const client = useLibrary();
  const revision = useLibraryRevision();
  const { coverSize } = useFeatures();
  const columns = albumColumns(useWindowWidth(), coverSize);
  const [albums, setAlbums] = useState<Album[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const { attempt, retry } = useRetryWhileShown(error ? 'failed' : loading ? 'pending' : 'ok', useViewActive());

  useEffect(() => {
    const controller = new AbortController();
    setLoading(true);
    setError(null);
    loadAllAlbums(client, controller.signal, (page, first) => setAlbums((shown) => (first ? page : [...shown, ...page]))).then(
      () => {
        if (!controller.signal.aborted) setLoading(false);
      },
      () => {
        if (controller.signal.aborted) return;
        setError(ALBUMS_FAILED);
        setLoading(false);
      },
    );
    return () => controller.abort();
  }, [client, revision, attempt]);

  const names = useMemo(() => albums.map(nameOf), [albums]);
  const typed = useTypeToJump(names);

  return (
    <div className={styles.page}>
      <LetterRail names={names} />
      <header className={styles.header}>
        <div>
          <h1 className={styles.title}>All Albums</h1>
          <p className={styles.sub}>{albumsText(albums.length)}</p>
        </div>
      </header>
      {error && <LoadError text={error} onRetry={retry} />}
      {!error && albums.length === 0 && <p className={styles.message}>{loading ? 'Loading…' : 'Nothing here yet.'}</p>}
      <VirtualGrid
        items={albums}
        columns={columns}
        rowHeight={(width) => albumRowHeight(width, columns)}
        itemKey={(a) => `${a.source ?? ''}:${a.id}`}
        renderItem={(album, index) => <AlbumCard album={album} index={index} onOpen={onOpenAlbum} />}
      />
      {typed && <p className={styles.jumping}>Jumping to: {typed}</p>}
    </div>
  );
}
