import { useEffect } from 'react';
import type { ScreenProps } from '../screen/props';
import { useLoad } from '../screen/useLoad';
import { useViewActive, useViewScroller } from '../screen/useViewActive';
import { useLibraryRevision } from '../session/SessionProvider';
import { AlbumGrid } from '../components/AlbumGrid';
import { useLibrary } from '../library/LibraryProvider';
import { LoadError } from '../components/LoadError';
import styles from './browse.module.css';

const SHELF_SIZE = 100;

/** Newest and Random: 100 albums of one list type, fetched afresh each time the screen shows. */
function AlbumShelf({ type, heading, onOpenAlbum }: { type: 'newest' | 'random'; heading: string; onOpenAlbum: ScreenProps['onOpenAlbum'] }) {
  const client = useLibrary();
  const revision = useLibraryRevision();
  const active = useViewActive();
  const scroller = useViewScroller();
  const load = useLoad(`${type}:${revision}`, (signal) => client.getAlbumList(type, SHELF_SIZE, 0, {}, { signal }), { whenActive: true });

  useEffect(() => {
    if (active && type === 'random' && scroller) scroller.scrollTop = 0;
  }, [active, type, scroller]);

  return (
    <div className={styles.page}>
      <header className={styles.header}>
        <h1 className={styles.title}>{heading}</h1>
      </header>
      {load.status === 'error' && !load.data ? (
        <LoadError text="Couldn't load albums. Check the connection and try again." onRetry={load.reload} />
      ) : (
        <AlbumGrid albums={load.data ?? []} loading={load.status === 'loading'} onOpen={onOpenAlbum} />
      )}
    </div>
  );
}

export function NewestScreen({ onOpenAlbum }: ScreenProps) {
  return <AlbumShelf type="newest" heading="Newest Albums" onOpenAlbum={onOpenAlbum} />;
}

export function RandomScreen({ onOpenAlbum }: ScreenProps) {
  return <AlbumShelf type="random" heading="Random" onOpenAlbum={onOpenAlbum} />;
}
