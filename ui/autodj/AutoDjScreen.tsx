import { useState } from 'react';
import type { ScreenProps } from '../screen/props';
import { useLibraryRevision } from '../session/SessionProvider';
import { useLoad } from '../screen/useLoad';
import { CoverImage } from '../components/CoverImage';
import { Icon } from '../components/Icon';
import { RowText } from '../components/RowText';
import { StarToggle } from '../components/StarToggle';
import { useLibrary } from '../library/LibraryProvider';
import { usePlayerActions, usePlayerState } from '../playback/PlayerProvider';
import { durationText } from '../browse/counts';
import { groupPicks, STRAY_PREFIX, type PickArtist } from './grouping';
import styles from './AutoDjScreen.module.css';

const EMPTY = { song: [], album: [], artist: [] };
const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

/** The songs Auto DJ keeps playing, by artist and album; reread each time the tab shows. */
export function AutoDjScreen(_: ScreenProps) {
  const client = useLibrary();
  const revision = useLibraryRevision();
  const { refreshFavorites, addToQueueAndPlay, toggleStarSong } = usePlayerActions();
  const favoriteIds = usePlayerState((s) => s.favoriteIds);
  const [open, setOpen] = useState<ReadonlySet<string>>(new Set());
  const load = useLoad(
    `autodj:${revision}`,
    async (signal): Promise<PickArtist[]> => {
      await refreshFavorites().catch(() => {});
      return groupPicks(await client.getStarred({ signal }).catch(() => EMPTY));
    },
    { whenActive: true },
  );
  const artists = load.data ?? [];
  const picks = artists.reduce((n, a) => n + a.albums.reduce((m, al) => m + al.songs.length, 0), 0);
  const toggle = (key: string) =>
    setOpen((s) => {
      const next = new Set(s);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  return (
    <div className={styles.page}>
      <header className={styles.header}>
        <h1 className={styles.title}>Auto DJ</h1>
        {load.data && <p className={styles.sub}>{`${plural(artists.length, 'artist')} · ${picks} picks`}</p>}
      </header>
      {!load.data ? (
        <p className={styles.message}>Loading Auto DJ…</p>
      ) : artists.length === 0 ? (
        <p className={styles.message}>No Auto DJ picks yet. Add some artists, albums, or songs.</p>
      ) : (
        <ul className={styles.artists}>
          {artists.map((artist) => {
            const artistOpen = open.has(artist.id);
            return (
              <li key={artist.id} className={styles.artist}>
                <button type="button" className={styles.artistRow} aria-expanded={artistOpen} onClick={() => toggle(artist.id)}>
                  <span className={styles.artistImage}>
                    <CoverImage src={artist.id.startsWith('orphan-') ? null : client.getCoverUrl(artist.id, 100)} alt="" icon="artists" round />
                  </span>
                  <RowText title={artist.name} />
                  <span className={styles.count}>{plural(artist.albums.length, 'album')}</span>
                  <Icon name="back" className={artistOpen ? styles.chevronOpen : styles.chevron} />
                </button>
                {artistOpen && (
                  <ul className={styles.albums}>
                    {artist.albums.map((album) => {
                      const key = `${artist.id}/${album.id}`;
                      const albumOpen = open.has(key);
                      return (
                        <li key={album.id}>
                          <button type="button" className={styles.albumRow} aria-expanded={albumOpen} onClick={() => toggle(key)}>
                            <span className={styles.albumCover}>
                              <CoverImage
                                src={album.id.startsWith(STRAY_PREFIX) ? null : client.getCoverUrl(album.coverArt || album.id, 120)}
                                alt=""
                                icon={album.id.startsWith(STRAY_PREFIX) ? 'music' : 'albums'}
                              />
                            </span>
                            <RowText title={album.name} />
                            <span className={styles.count}>{plural(album.songs.length, 'song')}</span>
                          </button>
                          {albumOpen && (
                            <ol className={styles.songs}>
                              {album.songs.map((song) => (
                                <li key={song.id} className={styles.song}>
                                  <button type="button" className={styles.songMain} onClick={() => addToQueueAndPlay([song])}>
                                    <RowText title={song.title} />
                                    <span className={styles.count}>{durationText(song.duration)}</span>
                                  </button>
                                  <StarToggle starred={favoriteIds.has(song.id)} title={song.title} onToggle={() => void toggleStarSong(song)} />
                                </li>
                              ))}
                            </ol>
                          )}
                        </li>
                      );
                    })}
                  </ul>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
