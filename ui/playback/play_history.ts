// Which albums the kiosk played, for the home screen's "Popular" and "Recently Played"
// shelves. Kept in local storage; whatever is stored there reads as a usable history, and
// a failed write only loses the change.
//
//   recordPlay(song, now?)                 counts one play of the song's album (the player
//                                          calls it once per song start; never for stations)
//   mostPlayed(count = 16, source?)        albums by play count, ties by the later play
//   recentlyPlayed(count = 16, source?)    albums by their last play, latest first
//   clearPlayHistory()                     forgets every album
//   onPlayHistoryChanged(listener)         called after every record and clear; returns
//                                          the function that unsubscribes
import { storedPlayHistory, type PlayHistory, type PlayHistoryEntry } from '../foundation/settings';
import type { Album, SourceName, Song } from '../library/types';
import { createListeners, type Listener } from '../foundation/listeners';

/** Albums kept; the least recently played go first. */
export const PLAY_HISTORY_LIMIT = 500;
export const DEFAULT_SHELF_SIZE = 16;

/** An album of a shelf. */
export type HistoryAlbum = Album & { artist: string; source: SourceName };

const listeners = createListeners('play history');

const textOf = (v: unknown): string | undefined => (typeof v === 'string' && v !== '' ? v : undefined);

export function recordPlay(song: Song, now: number = Date.now()): void {
  const albumId = textOf(song.albumId) ?? textOf(song.id);
  if (albumId === undefined) return;
  const source: SourceName = song.source === 'local' ? 'local' : 'navidrome';
  const key = `${source}|${albumId}`;
  const history = storedPlayHistory.read();
  const entry: PlayHistoryEntry = {
    albumId,
    album: textOf(song.album) ?? textOf(song.title) ?? 'Unknown',
    artist: textOf(song.artist) ?? 'Unknown',
    coverArt: textOf(song.coverArt) ?? albumId,
    source,
    playCount: (history[key]?.playCount ?? 0) + 1,
    lastPlayed: now,
  };
  const artistId = textOf(song.artistId);
  if (artistId !== undefined) entry.artistId = artistId;
  history[key] = entry;
  dropOldest(history, key);
  storedPlayHistory.write(history);
  notify();
}

export function mostPlayed(count: number = DEFAULT_SHELF_SIZE, source?: SourceName): HistoryAlbum[] {
  return shelf(count, source, (a, b) => b.playCount - a.playCount || b.lastPlayed - a.lastPlayed);
}

export function recentlyPlayed(count: number = DEFAULT_SHELF_SIZE, source?: SourceName): HistoryAlbum[] {
  return shelf(count, source, (a, b) => b.lastPlayed - a.lastPlayed);
}

export function clearPlayHistory(): void {
  storedPlayHistory.remove();
  notify();
}

export function onPlayHistoryChanged(listener: Listener): () => void {
  return listeners.subscribe(listener);
}

// The album just played stays even when stored times lie in the future (a clock that
// was set back), since dropping what was just played would make no sense on a shelf.
function dropOldest(history: PlayHistory, keep: string): void {
  const keys = Object.keys(history);
  const excess = keys.length - PLAY_HISTORY_LIMIT;
  if (excess <= 0) return;
  const oldestFirst = keys.filter((k) => k !== keep).sort((a, b) => history[a].lastPlayed - history[b].lastPlayed);
  for (const k of oldestFirst.slice(0, excess)) delete history[k];
}

function shelf(
  count: number,
  source: SourceName | undefined,
  order: (a: PlayHistoryEntry, b: PlayHistoryEntry) => number,
): HistoryAlbum[] {
  const entries = Object.values(storedPlayHistory.read()).filter((e) => source === undefined || e.source === source);
  return entries
    .sort(order)
    .slice(0, Math.max(0, Math.floor(count)))
    .map((e) => {
      const album: HistoryAlbum = { id: e.albumId, name: e.album, artist: e.artist, source: e.source };
      if (e.artistId !== undefined) album.artistId = e.artistId;
      if (e.coverArt !== undefined) album.coverArt = e.coverArt;
      return album;
    });
}

const notify = listeners.notify;
