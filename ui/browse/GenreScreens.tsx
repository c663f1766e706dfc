import { useState } from 'react';
import type { ScreenProps } from '../app/screens';
import { useLibraryRevision } from '../app/SessionProvider';
import { useLoad } from '../app/useLoad';
import { AlbumGrid } from '../components/AlbumGrid';
import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import { useLibrary } from '../library/LibraryProvider';
import { usePlayerActions } from '../playback/PlayerProvider';
import { albumsAndSongs, albumsText, shuffled } from './counts';
import styles from './browse.module.css';

const ALL = 100_000;

export function GenresScreen({ onOpenGenre }: ScreenProps) {
  const client = useLibrary();
  const revision = useLibraryRevision();
  const load = useLoad(`genres:${revision}`, (signal) => client.getGenres({ signal }));
  const genres = load.data ?? [];
  return (
    <div className={styles.page}>
      <header className={styles.header}>
        <h1 className={styles.title}>Genres</h1>
      </header>
      {load.status === 'error' && !load.data ? (
        <p className={styles.error}>Couldn't load genres. Check the connection and try again.</p>
      ) : genres.length === 0 ? (
        <p className={styles.message}>{load.status === 'loading' ? 'Loading genres…' : 'Nothing here yet.'}</p>
      ) : (
        <div className={styles.cards}>
          {genres.map((g) => (
            <button key={g.name} type="button" className={styles.card} onClick={() => onOpenGenre(g.name)}>
              <span className={styles.cardTitle}>{g.name}</span>
              <span className={styles.cardLine}>{albumsAndSongs(g.albumCount, g.songCount)}</span>
            </button>
          ))}
        </div>
      )}
    </div>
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
        <p className={styles.error}>Couldn't load albums. Check the connection and try again.</p>
      ) : (
        <AlbumGrid albums={albums} loading={load.status === 'loading'} emptyMessage={`No albums in ${name}`} onOpen={onOpenAlbum} />
      )}
    </div>
  );
}
