import { memo, startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { ScreenProps } from '../screen/props';
import { useSessionState } from '../session/SessionProvider';
import { useViewActive, useViewScroller } from '../screen/useViewActive';
import { AlbumGrid } from '../components/AlbumGrid';
import { CoverImage } from '../components/CoverImage';
import { highlight } from '../components/highlight';
import { Icon } from '../components/Icon';
import { RowText } from '../components/RowText';
import { SelectionBar } from '../components/SelectionBar';
import { StarToggle } from '../components/StarToggle';
import { songKeyOf, useSongSelection } from '../components/useSongSelection';
import { useFeatures } from '../foundation/settings/useFeatures';
import { MAX_LENGTH, TouchTextField, useTextModel } from '../input';
import { useLibrary } from '../library/LibraryProvider';
import type { Album, Artist, Song } from '../library/types';
import { usePlayerActions, usePlayerState } from '../playback/PlayerProvider';
import { resultCount, type SearchOutcome } from './search_pass';
import { useSearch } from './useSearch';
import styles from './search.module.css';

export function SearchScreen({ searchReset, onOpenAlbum, onOpenArtist }: ScreenProps) {
  const { merged, local } = useSessionState();
  const sources = useMemo(() => ({ merged, local }), [merged, local]);
  const model = useTextModel();
  const search = useSearch(sources, model.value);
  const active = useViewActive();
  const scroller = useViewScroller();
  const { addToQueueAndPlay, addToQueue } = usePlayerActions();
  const playAlone = useCallback((song: Song) => addToQueueAndPlay([song]), [addToQueueAndPlay]);
  const selection = useSongSelection(playAlone);
  const { clear: clearSelection } = selection;

  // The scroll position survives the screen being hidden and shown again.
  const savedScroll = useRef(0);
  useEffect(() => {
    if (!scroller || !active) return;
    const remember = () => (savedScroll.current = scroller.scrollTop);
    scroller.addEventListener('scroll', remember, { passive: true });
    return () => scroller.removeEventListener('scroll', remember);
  }, [scroller, active]);
  useLayoutEffect(() => {
    if (active && scroller) scroller.scrollTop = savedScroll.current;
  }, [active, scroller]);

  // Choosing Search again starts over, with the field ready for typing.
  const [activate, setActivate] = useState(0);
  const { clear: clearText } = model;
  useEffect(() => {
    clearText();
    clearSelection();
    savedScroll.current = 0;
    if (scroller) scroller.scrollTop = 0;
    setActivate((n) => n + 1);
    // Only the reset signal starts over; the scroller arriving does not.
  }, [searchReset, clearText, clearSelection]);

  const outcome = search.outcome;
  const selected = outcome ? [...selection.pick(outcome.songs), ...selection.pick(outcome.localSongs)] : [];
  const act = (run: () => void) => {
    run();
    selection.clear();
  };
  const typed = model.value.trim() !== '';

  let message: string | null = null;
  if (!typed) message = 'Type to search your library.';
  else if (outcome && !search.searching && resultCount(outcome) === 0) {
    message = outcome.failed ? "Couldn't search your library. Check the connection and try again." : `No results for “${search.query}”.`;
  }

  return (
    <div className={styles.page}>
      <div className={styles.field}>
        <TouchTextField
          model={model}
          mode="search"
          label="Search your music"
          placeholder="Search songs, albums and artists…"
          maxLength={MAX_LENGTH.search}
          listenAnywhere
          hideKeyboardOnAction
          enabled={active}
          activateSignal={activate}
          leading={<Icon name="search" />}
          onClear={clearSelection}
          className={styles.input}
        />
        <p className={styles.hint}>A physical keyboard works here too. Just start typing.</p>
      </div>

      <div className={styles.status} role="status">
        {typed && search.searching
          ? 'Searching…'
          : typed && outcome?.failed && resultCount(outcome) > 0
            ? 'Some of your library could not be reached. Results may be incomplete.'
            : ''}
      </div>

      {message ? (
        <p className={styles.message}>{message}</p>
      ) : (
        typed &&
        outcome && (
          <Results
            outcome={outcome}
            term={search.query}
            selectedKeys={selection.selected}
            onTap={selection.tap}
            onOpenAlbum={onOpenAlbum}
            onOpenArtist={onOpenArtist}
          />
        )
      )}

      <SelectionBar
        count={selected.length}
        onPlay={() => act(() => addToQueueAndPlay(selected))}
        onAdd={() => act(() => addToQueue(selected))}
        onClear={selection.clear}
      />
    </div>
  );
}

type ResultsProps = {
  outcome: SearchOutcome;
  term: string;
  selectedKeys: ReadonlySet<string>;
  onTap: (song: Song) => void;
  onOpenAlbum: (album: Album) => void;
  onOpenArtist: (artist: Artist) => void;
};

/** Items drawn in the first frame of new results (more than a screenful), and added in each frame after. */
const REVEAL_FIRST = 20;
const REVEAL_STEP = 90;
/** More results wait while keys come faster than this: the typed text is drawn first. */
const TYPING_PAUSE_MS = 150;

let lastKeyAt = -Infinity;
if (typeof window !== 'undefined') window.addEventListener('keydown', () => (lastKeyAt = performance.now()), true);

/**
 * How many items of these results to draw: a few hundred rows and cards at once would hold
 * the page for a tenth of a second, so they come a frame at a time, as interruptible work,
 * and not while someone is typing.
 */
function useRevealed(results: unknown, total: number): number {
  const [state, setState] = useState({ results, shown: REVEAL_FIRST });
  const shown = state.results === results ? state.shown : REVEAL_FIRST;
  if (state.results !== results) setState({ results, shown });
  useEffect(() => {
    if (shown >= total) return;
    let frame = 0;
    const next = () => {
      if (performance.now() - lastKeyAt < TYPING_PAUSE_MS) {
        frame = requestAnimationFrame(next);
        return;
      }
      startTransition(() => setState((s) => (s.results === results ? { results, shown: s.shown + REVEAL_STEP } : s)));
    };
    frame = requestAnimationFrame(next);
    return () => cancelAnimationFrame(frame);
  }, [results, shown, total]);
  return shown;
}

// Drawn again only when the results or the selection change, never on a keystroke.
const Results = memo(function Results({ outcome, term, selectedKeys, onTap, onOpenAlbum, onOpenArtist }: ResultsProps) {
  const all = outcome;
  const localCount = all.localAlbums.length + all.localSongs.length;
  // Sections take their share of what is drawn so far in page order.
  let budget = useRevealed(outcome, resultCount(outcome));
  const take = <T,>(items: T[]): T[] => {
    const part = items.slice(0, Math.max(0, budget));
    budget -= part.length;
    return part;
  };
  const artists = take(all.artists);
  const albums = take(all.albums);
  const songs = take(all.songs);
  const localAlbums = take(all.localAlbums);
  const localSongs = take(all.localSongs);
  return (
    <div className={styles.results}>
      {artists.length > 0 && (
        <section className={styles.section}>
          <h2 className={styles.heading}>Artists ({all.artists.length})</h2>
          <div className={styles.artists}>
            {artists.map((a) => (
              <button key={`${a.source ?? ''}:${a.id}`} type="button" className={styles.artist} onClick={() => onOpenArtist(a)}>
                <Icon name="artists" size={20} />
                <span>{highlight(a.name, term)}</span>
              </button>
            ))}
          </div>
        </section>
      )}
      {albums.length > 0 && (
        <div className={styles.section}>
          <AlbumGrid title={`Albums (${all.albums.length})`} albums={albums} onOpen={onOpenAlbum} highlightTerm={term} />
        </div>
      )}
      {songs.length > 0 && (
        <section className={styles.section}>
          <h2 className={styles.heading}>Songs ({all.songs.length})</h2>
          <p className={styles.hint}>Tap to select · double-tap to play</p>
          <SongList songs={songs} term={term} selectedKeys={selectedKeys} onTap={onTap} stars />
        </section>
      )}
      {localAlbums.length + localSongs.length > 0 && (
        <section className={styles.section}>
          <h2 className={styles.heading}>Local Library ({localCount})</h2>
          <p className={styles.hint}>Music on this device · tap to select, double-tap to play</p>
          {localAlbums.length > 0 && (
            <div className={styles.section}>
              <AlbumGrid title="Albums" albums={localAlbums} onOpen={onOpenAlbum} highlightTerm={term} />
            </div>
          )}
          <SongList songs={localSongs} term={term} selectedKeys={selectedKeys} onTap={onTap} stars={false} />
        </section>
      )}
    </div>
  );
});

type SongListProps = { songs: readonly Song[]; term: string; selectedKeys: ReadonlySet<string>; onTap: (song: Song) => void; stars: boolean };

function SongList({ songs, term, selectedKeys, onTap, stars }: SongListProps) {
  const client = useLibrary();
  const { autoDj } = useFeatures();
  const { toggleStarSong } = usePlayerActions();
  const starred = usePlayerState((s) => s.favoriteIds);
  const currentKey = usePlayerState((s) => (s.current ? songKeyOf(s.current) : null));
  return (
    <ul className={styles.songs}>
      {songs.map((song, i) => {
        const key = songKeyOf(song);
        const isSelected = selectedKeys.has(key);
        return (
          <li key={key} className={styles.song} aria-selected={isSelected} data-current={key === currentKey || undefined}>
            <button type="button" className={styles.songMain} onClick={() => onTap(song)}>
              <CoverImage className={styles.songCover} src={client.getCoverUrl(song.coverArt || song.albumId || song.id, 80)} alt="" icon="music" eager={i < 8} />
              <RowText
                size="large"
                title={highlight(song.title, term)}
                sub={
                  <>
                    {highlight(song.artist ?? '', term)}
                    {song.album ? ` — ${song.album}` : ''}
                  </>
                }
                current={key === currentKey}
              />
              <span className={styles.check} aria-hidden="true">
                {isSelected ? '✓' : ''}
              </span>
            </button>
            {stars && autoDj && (
              <StarToggle starred={starred.has(song.id)} title={song.title} onToggle={() => void toggleStarSong(song)} />
            )}
          </li>
        );
      })}
    </ul>
  );
}
