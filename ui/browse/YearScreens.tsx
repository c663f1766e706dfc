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
import { albumsAndSongs } from './counts';
import { cachedYearBuckets, collectYearSongs, yearLabel } from './years';
import styles from './browse.module.css';

const ALL = 100_000;

function useYearBuckets() {
  const client = useLibrary();
  const revision = useLibraryRevision();
  return useLoad(`years:${revision}`, (signal) =>
    cachedYearBuckets(client, revision, () => client.getAllAlbums('alphabeticalByName', {}, ALL, { signal })),
  );
}

export function YearsScreen({ onOpenYear }: ScreenProps) {
  const load = useYearBuckets();
  const cards = (load.data ?? []).map((b) => ({
    key: b.key,
    title: yearLabel(b),
    line: albumsAndSongs(b.albums.length, b.songs),
    onOpen: () => onOpenYear(b.key),
  }));
  return (
    <CardsPage
      title="Years"
      load={load}
      cards={cards}
      loadingText="Loading years…"
      emptyText="No albums found."
      errorText="Couldn't load albums. Check the connection and try again."
    />
  );
}

export function YearDetailScreen({ year, onOpenAlbum, onBack }: ScreenProps) {
  const client = useLibrary();
  const { addToQueueAndPlay } = usePlayerActions();
  const load = useYearBuckets();
  const [busy, setBusy] = useState(false);
  const bucket = load.data?.find((b) => b.key === year);
  const albums = bucket?.albums ?? [];

  const shuffle = async () => {
    setBusy(true);
    try {
      const songs = await collectYearSongs(albums, async (a) => (await client.getAlbum(a.id)).song ?? []);
      if (songs.length > 0) addToQueueAndPlay(songs);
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
          <p className={styles.kicker}>Year</p>
          <h1 className={styles.title}>{bucket ? yearLabel(bucket) : year === 'unknown' ? 'Unknown year' : year}</h1>
          {bucket && <p className={styles.sub}>{albumsAndSongs(bucket.albums.length, bucket.songs)}</p>}
        </div>
        <div className={styles.actions}>
          <Button variant="primary" disabled={busy || albums.length === 0} onClick={() => void shuffle()}>
            <Icon name="shuffle" size={20} />
            {busy ? 'Shuffling…' : 'Shuffle Year'}
          </Button>
        </div>
      </header>
      <AlbumGrid albums={albums} loading={load.status === 'loading'} emptyMessage="No albums in this year" onOpen={onOpenAlbum} />
    </div>
  );
}
