import { useState } from 'react';
import type { ScreenProps } from '../screen/props';
import { useLibraryRevision } from '../session/SessionProvider';
import { useLoad } from '../screen/useLoad';
import { AlbumGrid } from '../components/AlbumGrid';
import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import { useLibrary } from '../library/LibraryProvider';
import { usePlayerActions } from '../playback/PlayerProvider';
import { CardsPage } from './CardsPage';
import { albumsAndSongs, albumsText, shuffled } from './counts';
import { LoadError } from '../components/LoadError';
import styles from './browse.module.css';

const ALL = 100_000;

export function GenresScreen({ onOpenGenre }: ScreenProps) {
  const client = useLibrary();
  const revision = useLibraryRevision();
  const load = useLoad(`genres:${revision}`, (signal) => client.getGenres({ signal }));
  const cards = (load.data ?? []).map((g) => ({
    key: g.name,
    title: g.name,
    line: albumsAndSongs(g.albumCount, g.songCount),
    onOpen: () => onOpenGenre(g.name),
  }));
  return (
    <CardsPage
      title="Genres"
      load={load}
      cards={cards}
      loadingText="Loading genres…"
      emptyText="Nothing here yet."
      errorText="Couldn't load genres. Check the connection and try again."
    />
  );
}

export function GenreDetailScreen({ genre, onOpenAlbum, onBack }: ScreenProps) {
  const client = useLibrary();
  const revision = useLibraryRevision();
  const { addToQueueAndPlay } = usePlayerActions();
  const [busy, setBusy] = useState(false);
  const name = genre ?? '';
  const load = useLoad(`genre:${name}:${revision}`, (signal) => client.getAllAlbums('byGenre', { genre: name }, ALL, { signal }), {
    enabled: genre !== null,
  });
  const albums = load.data ?? [];

  const shuffle = async () => {
    setBusy(true);
    try {
      const songs = await client.getAllSongsByGenre(name);
      if (songs.length > 0) addToQueueAndPlay(shuffled(songs));
    } catch {
      // Nothing gathered, nothing played.
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className={styles.page}>
      <header className={styles.header}>
        <div>
          <Button variant="ghost" round aria-label="Back" onClick={onBack}>
            <Icon name="back" />
          </Button>
          <p className={styles.kicker}>Genre</p>
          <h1 className={styles.title}>{name}</h1>
          <p className={styles.sub}>{albumsText(albums.length)}</p>
        </div>
        <div className={styles.actions}>
          <Button variant="primary" disabled={busy} onClick={() => void shuffle()}>
            <Icon name="shuffle" size={20} />
            {busy ? 'Shuffling…' : 'Shuffle Genre'}
          </Button>
        </div>
      </header>
      {load.status === 'error' && !load.data ? (
        <LoadError text="Couldn't load albums. Check the connection and try again." onRetry={load.reload} />
      ) : (
        <AlbumGrid albums={albums} loading={load.status === 'loading'} emptyMessage={`No albums in ${name}`} onOpen={onOpenAlbum} />
      )}
    </div>
  );
}
