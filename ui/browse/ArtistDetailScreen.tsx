import { useLayoutEffect, useRef, useState } from 'react';
import { AutoDjButton } from '../autodj/AutoDjButton';
import type { ScreenProps } from '../screen/props';
import { useLibraryRevision } from '../session/SessionProvider';
import { useLoad } from '../screen/useLoad';
import { AlbumGrid } from '../components/AlbumGrid';
import { Button } from '../components/Button';
import { CoverImage } from '../components/CoverImage';
import { Icon } from '../components/Icon';
import { useFeatures } from '../foundation/settings/useFeatures';
import { useLibrary } from '../library/LibraryProvider';
import type { Song } from '../library/types';
import { usePlayerActions } from '../playback/PlayerProvider';
import { bioText } from './bio_text';
import { albumsText, shuffled } from './counts';
import { LoadError } from '../components/LoadError';
import styles from './detail.module.css';

function Biography({ text }: { text: string }) {
  const ref = useRef<HTMLParagraphElement>(null);
  const [open, setOpen] = useState(false);
  const [overflows, setOverflows] = useState(false);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && !open) setOverflows(el.scrollHeight > el.clientHeight + 1);
  }, [text, open]);
  return (
    <>
      <p ref={ref} className={`${styles.bio} ${open ? '' : styles.bioClamp}`}>
        {text}
      </p>
      {(overflows || open) && (
        <Button variant="ghost" onClick={() => setOpen((v) => !v)}>
          {open ? 'Show less' : 'Read more'}
        </Button>
      )}
    </>
  );
}

export function ArtistDetailScreen({ artist, onOpenAlbum, onBack }: ScreenProps) {
  const client = useLibrary();
  const revision = useLibraryRevision();
  const { artistBios } = useFeatures();
  const { addToQueueAndPlay } = usePlayerActions();
  const [busy, setBusy] = useState(false);
  const id = artist?.id ?? '';
  const albums = useLoad(`artist:${id}:${revision}`, (signal) => client.getArtist(id, { signal }), { enabled: artist !== null });
  const bio = useLoad(`bio:${id}`, async (signal) => bioText((await client.getArtistInfo(id, { signal }))?.biography), {
    enabled: artist !== null && artistBios,
  });
  if (!artist) return null;
  const list = albums.data?.album ?? [];
  const appearsOn = albums.data?.appearsOn ?? [];

  const shuffle = async () => {
    setBusy(true);
    const songs: Song[] = [];
    for (const album of list) {
      try {
        songs.push(...((await client.getAlbum(album.id)).song ?? []));
      } catch {
        // A missing album leaves the others.
      }
    }
    if (songs.length > 0) addToQueueAndPlay(shuffled(songs));
    setBusy(false);
  };

  return (
    <div className={styles.page}>
      <Button variant="ghost" round aria-label="Back" onClick={onBack}>
        <Icon name="back" />
      </Button>
      <header className={styles.hero}>
        <div className={styles.cover}>
          <CoverImage src={client.getCoverUrl(artist.id, 400)} alt={artist.name} icon="artists" round eager />
        </div>
        <div className={styles.info}>
          <p className={styles.kicker}>Artist</p>
          <h1 className={styles.title}>{albums.data?.artist.name ?? artist.name}</h1>
          <p className={styles.meta}>{albums.data ? albumsText(list.length) : ''}</p>
          <div className={styles.actions}>
            <Button variant="primary" disabled={busy || list.length === 0} onClick={() => void shuffle()}>
              <Icon name="shuffle" size={20} /> {busy ? 'Shuffling…' : 'Shuffle Artist'}
            </Button>
            <AutoDjButton kind="artist" id={artist.id} />
          </div>
        </div>
      </header>
      {artistBios &&
        (bio.status === 'loading' && !bio.data ? <p className={styles.message}>Loading biography…</p> : bio.data ? <Biography text={bio.data} /> : null)}
      {albums.status === 'loading' && !albums.data ? (
        <p className={styles.message}>Loading albums…</p>
      ) : albums.status === 'error' && !albums.data ? (
        <LoadError text="Couldn't load albums. Check the connection and try again." onRetry={albums.reload} />
      ) : list.length === 0 && appearsOn.length === 0 ? (
        <p className={styles.message}>No albums found.</p>
      ) : (
        <>
          {list.length > 0 && (
            <>
              <h2 className={styles.section}>Albums</h2>
              <AlbumGrid albums={list} onOpen={onOpenAlbum} showYear />
            </>
          )}
          {appearsOn.length > 0 && (
            <>
              <h2 className={styles.section}>Appears on</h2>
              <AlbumGrid albums={appearsOn} onOpen={onOpenAlbum} showYear />
            </>
          )}
        </>
      )}
    </div>
  );
}
