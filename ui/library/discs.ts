// An album's songs as they are listed and played: by disc, then by track.
import type { Song } from './types';

export type Disc = { number: number; songs: Song[] };

const discOf = (song: Song) => song.discNumber ?? 1;

/**
 * The album's discs in order, each with its songs by track number (songs without one after
 * the rest). A single disc keeps the server's order untouched: it is one list, not a disc
 * to sort, and untracked songs sit where the server put them.
 */
export function albumDiscs(songs: readonly Song[]): Disc[] {
  const byNumber = new Map<number, Song[]>();
  for (const song of songs) {
    const list = byNumber.get(discOf(song));
    if (list) list.push(song);
    else byNumber.set(discOf(song), [song]);
  }
  if (byNumber.size <= 1) return songs.length === 0 ? [] : [{ number: discOf(songs[0]), songs: [...songs] }];
  const track = (s: Song) => (typeof s.track === 'number' && Number.isFinite(s.track) ? s.track : Infinity);
  // Sorting is stable: songs with equal track numbers keep the server's order.
  const byTrack = (a: Song, b: Song) => (track(a) === track(b) ? 0 : track(a) < track(b) ? -1 : 1);
  return [...byNumber].sort(([a], [b]) => a - b).map(([number, list]) => ({ number, songs: list.sort(byTrack) }));
}

/** The songs in the order the album lists them, which is the order they are queued. */
export const inDiscOrder = (songs: readonly Song[]): Song[] => albumDiscs(songs).flatMap((d) => d.songs);
