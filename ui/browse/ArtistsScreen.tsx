import { useMemo } from 'react';
import type { ScreenProps } from '../screen/props';
import { useLibraryRevision } from '../session/SessionProvider';
import { useLoad } from '../screen/useLoad';
import { CoverImage } from '../components/CoverImage';
import { artistColumns } from '../components/layout_rules';
import { LetterRail } from '../components/LetterRail';
import { useTypeToJump } from '../components/useTypeToJump';
import { useWindowWidth } from '../components/useWindowWidth';
import { VirtualGrid } from '../components/VirtualGrid';
import { useLibrary } from '../library/LibraryProvider';
import { nameOf } from './AllAlbumsScreen';
import { LoadError } from '../components/LoadError';
import styles from './browse.module.css';

const ARTIST_ROW = 156;

export function ArtistsScreen({ onOpenArtist }: ScreenProps) {
  const client = useLibrary();
  const revision = useLibraryRevision();
  const columns = artistColumns(useWindowWidth());
  const load = useLoad(`artists:${revision}`, (signal) => client.getArtists({ signal }));
  const artists = useMemo(() => load.data ?? [], [load.data]);
  const names = useMemo(() => artists.map(nameOf), [artists]);
  const typed = useTypeToJump(names);

  return (
    <div className={styles.page}>
      <LetterRail names={names} />
      <header className={styles.header}>
        <div>
          <h1 className={styles.title}>Artists</h1>
          {load.data && <p className={styles.sub}>{`${artists.length.toLocaleString()} ${artists.length === 1 ? 'artist' : 'artists'}`}</p>}
        </div>
      </header>
      {load.status === 'error' && !load.data && (
        <LoadError text="Couldn't load artists. Check the connection and try again." onRetry={load.reload} />
      )}
      {load.status !== 'error' && artists.length === 0 && <p className={styles.message}>{load.status === 'loading' ? 'Loading…' : 'Nothing here yet.'}</p>}
      <VirtualGrid
        items={artists}
        columns={columns}
        rowHeight={() => ARTIST_ROW}
        itemKey={(a) => `${a.source ?? ''}:${a.id}`}
        renderItem={(artist, index) => (
          <button type="button" className={styles.artist} onClick={() => onOpenArtist(artist)}>
            <span className={styles.artistImage}>
              <CoverImage src={client.getCoverUrl(artist.id, 200)} alt="" icon="artists" round eager={index < 12} />
            </span>
            <span className={styles.artistName}>{artist.name}</span>
          </button>
        )}
      />
      {typed && <p className={styles.jumping}>Jumping to: {typed}</p>}
    </div>
  );
}
