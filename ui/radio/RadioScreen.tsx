import { useEffect, useMemo, useRef, useState } from 'react';
import type { ScreenProps } from '../screen/props';
import { useViewActive } from '../screen/useViewActive';
import { EqualizerBars, Spinner } from '../components/Activity';
import { Button } from '../components/Button';
import { Card, CardGrid } from '../components/CardGrid';
import { Icon } from '../components/Icon';
import { IconButton } from '../components/IconButton';
import { RowText } from '../components/RowText';
import { bootstrap } from '../foundation/bootstrap';
import { MAX_LENGTH, TouchTextField, useTextModel, type TextModel } from '../input';
import { usePlayerActions, usePlayerState } from '../playback/PlayerProvider';
import { searchStationDirectory, type DirectoryStation } from './directory_search';
import { PRESET_STATIONS, RADIO_GENRES } from './presets';
import { addCustomStation, CUSTOM_GENRE, removeCustomStation, removeFavorite, toggleFavorite, type Station } from './stations';
import { useStations } from './useStations';
import styles from './RadioScreen.module.css';

const SEARCH_FAILED = 'RadioBrowser search failed. Check your internet connection.';
const PRESETS_NOTE = 'Only a handful here? These are presets. Use search to find more stations.';

/** The host part of a stream address, for a row's subtitle. */
export const hostOf = (url: string) => url.replace(/^https?:\/\//i, '').split('/')[0];
/** A stream address without its scheme. */
const withoutScheme = (url: string) => url.replace(/^https?:\/\//i, '');
const stationsText = (n: number) => `${n} station${n === 1 ? '' : 's'}`;

/** "http://" or "https://", then at least one character, and no white space anywhere. */
export const isStreamAddress = (text: string) => /^https?:\/\/\S+$/i.test(text.trim());

/** A directory result as a station: its own first tag for the genre, else "RadioBrowser". */
export function directoryStation(d: DirectoryStation): Station {
  const genre = d.tags.split(',').map((t) => t.trim()).find((t) => t !== '') ?? 'RadioBrowser';
  return { id: d.stationuuid, name: d.name, url: d.url_resolved || d.url, genre };
}

/** Country, language, and "codec bitrate"k when both are known; the address when none is. */
export function directorySubtitle(d: DirectoryStation): string {
  const parts = [d.country, d.language, d.codec && d.bitrate ? `${d.codec} ${d.bitrate}k` : d.codec].filter((p) => p);
  return parts.length > 0 ? parts.join(' · ') : d.url_resolved || d.url;
}

export function RadioScreen(_: ScreenProps) {
  const radio = usePlayerState((s) => s.radio);
  const radioError = usePlayerState((s) => s.radioError);
  const radioErrorId = usePlayerState((s) => s.radioErrorId);
  const reconnecting = usePlayerState((s) => s.reconnecting);
  const { playRadio, stopRadio } = usePlayerActions();
  const { custom, favorites } = useStations();
  const [genre, setGenre] = useState<string | null>(null);
  const active = useViewActive();

  const query = useTextModel();
  const [results, setResults] = useState<DirectoryStation[] | null>(null);
  const [searching, setSearching] = useState(false);
  const [searchError, setSearchError] = useState<string | null>(null);
  const [searched, setSearched] = useState('');

  const [adding, setAdding] = useState(false);
  const name = useTextModel();
  const address = useTextModel();

  /** A tap plays the station, or stops it when it is the one playing fine. */
  const tap = (s: Station) => {
    if (radio?.id === s.id && !radioError) stopRadio();
    else playRadio({ id: s.id, name: s.name, url: s.url, genre: s.genre });
  };
  const stopIfPlaying = (id: string) => {
    if (radio?.id === id) stopRadio();
  };
  const favoriteIds = new Set(favorites.map((f) => f.id));

  const search = async (text = query.read().value) => {
    const q = text.trim();
    if (!q || searching) return;
    setSearching(true);
    setSearchError(null);
    setSearched(q);
    try {
      const mirrors = bootstrap().services.radioDirectory;
      setResults(await searchStationDirectory(q, 12, mirrors ? { mirrors } : {}));
    } catch {
      setSearchError(SEARCH_FAILED);
      setResults([]);
    } finally {
      setSearching(false);
    }
  };

  const save = () => {
    if (!isStreamAddress(address.read().value)) return;
    const station = addCustomStation(name.read().value, address.read().value);
    name.clear();
    address.clear();
    setAdding(false);
    playRadio({ ...station, genre: CUSTOM_GENRE });
  };

  const row = (s: Station, subtitle: string, opts: { favorite?: Station; onFavorite?: () => void; onDelete?: () => void } = {}) => (
    <StationRow
      key={s.id}
      station={s}
      subtitle={subtitle}
      playing={radio?.id === s.id}
      error={radioErrorId === s.id ? radioError : null}
      reconnecting={radio?.id === s.id && reconnecting}
      favorite={opts.favorite ? favoriteIds.has(s.id) : undefined}
      onTap={() => tap(s)}
      onFavorite={opts.onFavorite ?? (opts.favorite ? () => toggleFavorite(opts.favorite!) : undefined)}
      onDelete={opts.onDelete}
    />
  );

  const status = radioError ? (
    <span className={styles.error}>{radioError}</span>
  ) : radio ? (
    reconnecting ? (
      <>
        <Spinner size={14} /> Reconnecting…
      </>
    ) : (
      `● LIVE — ${radio.name}`
    )
  ) : (
    'Tap a genre to open its stations'
  );

  const genreStations = useMemo(() => (genre ? PRESET_STATIONS.filter((s) => s.genre === genre) : []), [genre]);
  const genreNames = useMemo(() => genreStations.map((s) => s.name), [genreStations]);
  useGenreJump(active && genre !== null, genreNames);

  return (
    <div className={styles.page}>
      <header className={styles.header}>
        <Icon name="radio" size={32} />
        <div>
          <h1 className={styles.title}>Internet Radio</h1>
          <p className={styles.status} role="status">
            {status}
          </p>
        </div>
      </header>

      {genre ? (
        <section className={styles.section} aria-label={genre}>
          <IconButton variant="raised" aria-label="Back" onClick={() => setGenre(null)}>
            <Icon name="back" />
          </IconButton>
          <p className={styles.kicker}>Genre</p>
          <h2 className={styles.genreTitle}>{genre}</h2>
          <p className={styles.muted}>{stationsText(genreStations.length)}</p>
          <Button
            onClick={() => {
              query.replace(genre);
              setGenre(null);
              setResults(null);
              void search(genre);
            }}
          >
            Search all {genre} stations
          </Button>
          <ul className={styles.list} data-jump-list>
            {genreStations.map((s) => row(s, hostOf(s.url), { favorite: s }))}
          </ul>
          <p className={styles.muted}>{PRESETS_NOTE}</p>
        </section>
      ) : (
        <>
          <section className={styles.section}>
            <h2 className={styles.heading}>Favorites</h2>
            {favorites.length === 0 ? (
              <p className={styles.muted}>Tap the ♥ on any station to keep it here.</p>
            ) : (
              <ul className={styles.list}>
                {favorites.map((f) =>
                  row(f, hostOf(f.url), {
                    favorite: f,
                    onFavorite: () => {
                      stopIfPlaying(f.id);
                      removeFavorite(f.id);
                    },
                  }),
                )}
              </ul>
            )}
          </section>

          <section className={styles.section}>
            <h2 className={styles.heading}>Search thousands of stations</h2>
            <div className={styles.searchLine}>
              <TouchTextField
                model={query}
                mode="search"
                label="Search RadioBrowser"
                placeholder="Search RadioBrowser by genre, city or station…"
                actionLabel="Search"
                actionDisabled={searching || query.value.trim() === ''}
                enabled={active}
                onAction={() => void search()}
                onEdit={(v) => {
                  if (v === '') {
                    setResults(null);
                    setSearchError(null);
                  }
                }}
                onClear={() => {
                  setResults(null);
                  setSearchError(null);
                }}
                className={styles.searchField}
              />
              <Button disabled={searching || query.value.trim() === ''} onClick={() => void search()}>
                {searching ? 'Searching…' : 'Search'}
              </Button>
            </div>
            {searchError && <p className={styles.error}>{searchError}</p>}
            {results && results.length > 0 && (
              <>
                <p className={styles.muted}>
                  {results.length} result{results.length === 1 ? '' : 's'}. Tap to listen
                </p>
                <ul className={styles.list}>{results.map((d) => row(directoryStation(d), directorySubtitle(d), { favorite: directoryStation(d) }))}</ul>
              </>
            )}
            {results && results.length === 0 && <p className={styles.muted}>No working stations found for “{searched}”.</p>}
          </section>

          <section className={styles.section}>
            <div className={styles.sectionHead}>
              <h2 className={styles.heading}>My Stations</h2>
              <Button onClick={() => setAdding((a) => !a)}>{adding ? 'Cancel' : 'Add station'}</Button>
            </div>
            {adding && <AddStationForm name={name} address={address} onSave={save} />}
            {custom.length === 0 ? (
              <p className={styles.muted}>No custom stations yet. Add your own stream above.</p>
            ) : (
              <ul className={styles.list}>
                {custom.map((c) => {
                  const station = { ...c, genre: CUSTOM_GENRE };
                  return row(station, withoutScheme(c.url), {
                    favorite: station,
                    onDelete: () => {
                      stopIfPlaying(c.id);
                      removeCustomStation(c.id);
                      if (favoriteIds.has(c.id)) removeFavorite(c.id);
                    },
                  });
                })}
              </ul>
            )}
          </section>

          <section className={styles.section}>
            <h2 className={styles.heading}>Genres</h2>
            <CardGrid min={180} height={96}>
              {RADIO_GENRES.map((g) => (
                <Card key={g} tone="accent" title={g} line={stationsText(PRESET_STATIONS.filter((s) => s.genre === g).length)} onClick={() => setGenre(g)} />
              ))}
            </CardGrid>
          </section>
          <p className={styles.muted}>{PRESETS_NOTE}</p>
        </>
      )}
    </div>
  );
}

/** The add-station form; its name field takes the keys as the form opens. */
function AddStationForm({ name, address, onSave }: { name: TextModel; address: TextModel; onSave: () => void }) {
  const [toName, setToName] = useState(0);
  const [toAddress, setToAddress] = useState(0);
  useEffect(() => setToName(1), []);
  const valid = isStreamAddress(address.value);
  return (
    <div className={styles.form}>
      <TouchTextField
        model={name}
        label="Station name"
        placeholder="Station name"
        maxLength={MAX_LENGTH.stationName}
        actionLabel="Next"
        activateSignal={toName}
        onAction={() => setToAddress((n) => n + 1)}
      />
      <TouchTextField
        model={address}
        mode="url"
        label="Stream URL"
        placeholder="Stream URL, https://… (MP3/AAC)"
        maxLength={MAX_LENGTH.stationUrl}
        actionLabel="Save & play"
        actionDisabled={!valid}
        activateSignal={toAddress}
        onAction={onSave}
      />
      <Button variant="primary" className={styles.save} disabled={!valid} onClick={onSave}>
        Save &amp; play
      </Button>
    </div>
  );
}

type RowProps = {
  station: Station;
  subtitle: string;
  playing: boolean;
  error: string | null;
  reconnecting: boolean;
  favorite?: boolean;
  onTap: () => void;
  onFavorite?: () => void;
  onDelete?: () => void;
};

function StationRow({ station, subtitle, playing, error, reconnecting, favorite, onTap, onFavorite, onDelete }: RowProps) {
  return (
    <li className={styles.row} data-playing={playing || undefined} data-station={station.name}>
      <button type="button" className={styles.rowMain} onClick={onTap}>
        <span className={styles.tile} data-error={error ? true : undefined}>
          {playing && error ? (
            <Icon name="radio" size={20} />
          ) : playing && reconnecting ? (
            <Spinner size={14} />
          ) : playing ? (
            <EqualizerBars />
          ) : (
            <Icon name="radio" size={20} />
          )}
        </span>
        <RowText title={station.name} sub={subtitle} current={playing} />
        {playing && !error && (
          <span className={styles.stop}>
            <Icon name="stop" size={14} /> Stop
          </span>
        )}
      </button>
      {onFavorite && (
        <Button
          variant="plain"
          round
          className={styles.heart}
          aria-pressed={favorite}
          aria-label={favorite ? `Remove ${station.name} from favorites` : `Add ${station.name} to favorites`}
          title={favorite ? 'Remove from favorites' : 'Add to favorites'}
          onClick={onFavorite}
        >
          {favorite ? '♥' : '♡'}
        </Button>
      )}
      {onDelete && (
        <Button variant="plain" round className={styles.heart} aria-label={`Remove station ${station.name}`} title="Remove station" onClick={onDelete}>
          <Icon name="trash" size={20} />
        </Button>
      )}
    </li>
  );
}

/** Type-to-jump in an open genre: the first preset whose name starts with the typed letters. */
function useGenreJump(on: boolean, names: readonly string[]) {
  const typed = useRef({ text: '', at: 0 });
  useEffect(() => {
    if (!on) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || e.key.length !== 1 || document.querySelector('[aria-modal="true"]')) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable)) return;
      const now = performance.now();
      typed.current = { text: (now - typed.current.at < 1000 ? typed.current.text : '') + e.key.toLowerCase(), at: now };
      const name = names.find((n) => n.toLowerCase().startsWith(typed.current.text));
      if (!name) return;
      document.querySelector(`[data-station="${CSS.escape(name)}"]`)?.scrollIntoView({ block: 'center', behavior: 'smooth' });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [on, names]);
}
