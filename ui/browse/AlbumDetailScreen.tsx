import { Fragment, useCallback, useMemo, useState } from 'react';
import { AutoDjButton } from '../autodj/AutoDjButton';
import type { ScreenProps } from '../screen/props';
import { useLibraryRevision } from '../session/SessionProvider';
import { useLoad } from '../screen/useLoad';
import { Button } from '../components/Button';
import { CoverImage } from '../components/CoverImage';
import { Icon } from '../components/Icon';
import { RowText } from '../components/RowText';
import { SelectionBar } from '../components/SelectionBar';
import { StarToggle } from '../components/StarToggle';
import { songKeyOf, useSongSelection } from '../components/useSongSelection';
import { useFeatures } from '../foundation/settings/useFeatures';
import { albumDiscs } from '../library/discs';
import { useLibrary } from '../library/LibraryProvider';
import type { Song } from '../library/types';
import { usePlayerActions, usePlayerState } from '../playback/PlayerProvider';
import { durationText, shuffled, songsText } from './counts';
import { LoadError } from '../components/LoadError';
import styles from './detail.module.css';

export function AlbumDetailScreen({ album, onOpenArtist, onBack }: ScreenProps) {
  const client = useLibrary();
  const revision = useLibraryRevision();
  const { autoDj, sourceBadges } = useFeatures();
  const { addToQueueAndPlay, addToQueue, toggleStarSong } = usePlayerActions();
  const currentKey = usePlayerState((s) => (s.current ? songKeyOf(s.current) : null));
  const playing = usePlayerState((s) => s.isPlaying);
  const starredSongs = usePlayerState((s) => s.favoriteIds);
  const [fullSize, setFullSize] = useState(false);

  const load = useLoad(`album:${album?.source ?? ''}:${album?.id ?? ''}:${revision}`, (signal) => client.getAlbum(album!.id, { signal }), {
    enabled: album !== null,
  });
  const detail = load.data ?? album;
  const songs = load.data?.song;
  const discs = useMemo(() => albumDiscs(songs ?? []), [songs]);
  // Everything that queues the album takes the order the list shows.
  const tracks: Song[] = useMemo(() => discs.flatMap((d) => d.songs), [discs]);
  const playAlone = useCallback((song: Song) => addToQueueAndPlay([song]), [addToQueueAndPlay]);
  const selection = useSongSelection(playAlone);
  if (!album || !detail) return null;

  const total = tracks.reduce((sum, t) => sum + (t.duration ?? 0), 0);
  const cover = (size: number) => client.getCoverUrl(detail.coverArt || detail.id, size);
  const local = detail.source === 'local' && client.hasBothSources && sourceBadges !== false;
  const selected = selection.pick(tracks);
  const act = (run: () => void) => {
    run();
    selection.clear();
  };

  return (
    <div className={styles.page}>
      <Button variant="ghost" round aria-label="Back" onClick={onBack}>
        <Icon name="back" />
      </Button>
      <header className={styles.hero}>
        <button type="button" className={styles.cover} aria-label="View full size" onClick={() => setFullSize(true)}>
          <CoverImage src={cover(600)} alt={detail.name} eager />
        </button>
        <div className={styles.info}>
          <p className={styles.kicker}>Album</p>
          <h1 className={styles.title}>
            {detail.name}
            {local && <span className={styles.badge}>Local</span>}
          </h1>
          {detail.artistId ? (
            <button type="button" className={styles.artistLink} onClick={() => onOpenArtist({ id: detail.artistId!, name: detail.artist ?? '', source: detail.source })}>
              {detail.artist}
            </button>
          ) : (
            <p className={styles.artistText}>{detail.artist}</p>
          )}
          <p className={styles.meta}>
            {load.data ? `${songsText(tracks.length)} · ${durationText(total)}` : ''}
            {detail.year ? ` · ${detail.year}` : ''}
          </p>
          <div className={styles.actions}>
            <Button variant="primary" disabled={tracks.length === 0} onClick={() => addToQueueAndPlay(tracks)}>
              Play Now
            </Button>
            <Button disabled={tracks.length === 0} onClick={() => addToQueue(tracks)}>
              Add Album To Playlist
            </Button>
            <Button disabled={tracks.length === 0} onClick={() => addToQueueAndPlay(shuffled(tracks))}>
              <Icon name="shuffle" size={20} /> Shuffle Album
            </Button>
            <AutoDjButton kind="album" id={detail.id} />
          </div>
        </div>
      </header>

      {load.status === 'loading' && !load.data ? (
        <p className={styles.message}>Loading tracks…</p>
      ) : load.status === 'error' && !load.data ? (
        <LoadError text="Couldn't load this album. Check the connection and try again." onRetry={load.reload} />
      ) : tracks.length === 0 ? (
        <p className={styles.message}>No tracks found.</p>
      ) : (
        <>
          <p className={styles.hint}>Tap to select · double-tap to play</p>
          {discs.map((disc) => (
            <Fragment key={disc.number}>
              {discs.length > 1 && <h2 className={styles.disc}>{`Disc ${disc.number}`}</h2>}
              <ol className={styles.tracks}>
                {disc.songs.map((track, i) => {
                  const key = songKeyOf(track);
                  const current = key === currentKey;
                  const isSelected = selection.selected.has(key);
                  return (
                    <li key={key} className={styles.track} aria-selected={isSelected} data-current={current || undefined}>
                      <button type="button" className={styles.trackMain} onClick={() => selection.tap(track)}>
                        <span className={styles.position}>{current ? (playing ? '▶' : '❚❚') : (track.track ?? i + 1)}</span>
                        <RowText title={track.title} sub={track.genre || undefined} current={current} />
                        <span className={styles.duration}>{durationText(track.duration)}</span>
                      </button>
                      {autoDj && (
                        <StarToggle starred={starredSongs.has(track.id)} title={track.title} onToggle={() => void toggleStarSong(track)} />
                      )}
                    </li>
                  );
                })}
              </ol>
            </Fragment>
          ))}
        </>
      )}
      <SelectionBar
        count={selected.length}
        onPlay={() => act(() => addToQueueAndPlay(selected))}
        onAdd={() => act(() => addToQueue(selected))}
        onClear={selection.clear}
      />
      {fullSize && (
        <div className={styles.fullSize} role="dialog" aria-label="Cover" onClick={() => setFullSize(false)}>
          <img src={cover(1200) ?? undefined} alt={detail.name} />
        </div>
      )}
    </div>
  );
}
