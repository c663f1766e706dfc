// Albums grouped by release year, and the year shuffle's collection rules.
import type { Album, Song } from '../library/types';
import { shuffled } from './counts';

export type YearBucket = { key: string; year: number | null; albums: Album[]; songs: number };

export const yearLabel = (b: Pick<YearBucket, 'year'>) => (b.year === null ? 'Unknown year' : String(b.year));

/** Newest year first, "unknown" last. */
export function yearBuckets(albums: readonly Album[]): YearBucket[] {
  const byKey = new Map<string, YearBucket>();
  for (const album of albums) {
    const year = typeof album.year === 'number' && album.year > 0 ? album.year : null;
    const key = year === null ? 'unknown' : String(year);
    let bucket = byKey.get(key);
    if (!bucket) byKey.set(key, (bucket = { key, year, albums: [], songs: 0 }));
    bucket.albums.push(album);
    bucket.songs += album.songCount ?? 0;
  }
  return [...byKey.values()].sort((a, b) => (b.year ?? -Infinity) - (a.year ?? -Infinity));
}

export const YEAR_CACHE_MS = 600_000;
type YearCache = { client: unknown; revision: number; at: number; buckets: YearBucket[] };
let cache: YearCache | null = null;

/** The buckets for this client and library revision, built at most every ten minutes. */
export async function cachedYearBuckets(
  client: object,
  revision: number,
  build: () => Promise<Album[]>,
  now: () => number = Date.now,
): Promise<YearBucket[]> {
  if (cache && cache.client === client && cache.revision === revision && now() - cache.at < YEAR_CACHE_MS) return cache.buckets;
  const buckets = yearBuckets(await build());
  cache = { client, revision, at: now(), buckets };
  return buckets;
}

export const SHUFFLE_SONGS = 400;
const SHUFFLE_ALBUMS = 120;
const SHUFFLE_EMPTY = 8;
const SHUFFLE_GROUP = 6;

/**
 * Songs for "Shuffle Year": albums in random order, six fetched at a time, until 400 songs,
 * 120 albums or 8 empty albums; then shuffled again and cut to 400.
 */
export async function collectYearSongs(
  albums: readonly Album[],
  songsOf: (album: Album) => Promise<Song[]>,
  random: () => number = Math.random,
): Promise<Song[]> {
  const order = shuffled(albums, random);
  const songs: Song[] = [];
  let processed = 0;
  let empty = 0;
  for (let i = 0; i < order.length; i += SHUFFLE_GROUP) {
    const group = order.slice(i, i + SHUFFLE_GROUP);
    const results = await Promise.all(group.map((a) => songsOf(a).catch(() => [] as Song[])));
    for (const found of results) {
      processed++;
      if (found.length === 0) empty++;
      songs.push(...found);
      if (songs.length >= SHUFFLE_SONGS || processed >= SHUFFLE_ALBUMS || empty >= SHUFFLE_EMPTY) {
        return shuffled(songs, random).slice(0, SHUFFLE_SONGS);
      }
    }
  }
  return shuffled(songs, random).slice(0, SHUFFLE_SONGS);
}
