// Albums the local library regroups (by album artist) and artists whose names it trims get
// new ids. What this kiosk saved under an old id (play history, playlists kept on the device)
// follows it after each scan; once moved, nothing holds an old id any more.
import { storedPlayHistory, storedPlaylists, type PlayHistory } from '../foundation/settings';

export type IdAliases = { albums: Map<string, string>; artists: Map<string, string> };

const record = (v: unknown): Record<string, unknown> | null =>
  typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

function textMap(raw: unknown): Map<string, string> {
  const out = new Map<string, string>();
  for (const [from, to] of Object.entries(record(raw) ?? {})) {
    if (from !== '' && typeof to === 'string' && to !== '') out.set(from, to);
  }
  return out;
}

/** The host's `/aliases` answer; anything unusable is no alias. */
export function parseAliases(raw: unknown): IdAliases {
  const body = record(raw);
  return { albums: textMap(body?.albums), artists: textMap(body?.artists) };
}

/** Rewrites every saved local album and artist id that has a new one. */
export function followAliases(aliases: IdAliases): void {
  if (aliases.albums.size === 0 && aliases.artists.size === 0) return;
  followInHistory(aliases);
  followInPlaylists(aliases);
}

function followInHistory({ albums, artists }: IdAliases): void {
  const history = storedPlayHistory.read();
  const moved: PlayHistory = Object.create(null) as PlayHistory;
  let changed = false;
  for (const [key, entry] of Object.entries(history)) {
    const local = entry.source === 'local';
    const albumId = (local && albums.get(entry.albumId)) || entry.albumId;
    const artistId = local && entry.artistId !== undefined ? (artists.get(entry.artistId) ?? entry.artistId) : entry.artistId;
    if (albumId === entry.albumId && artistId === entry.artistId) {
      moved[key] = moved[key] ? merged(moved[key], entry) : entry;
      continue;
    }
    changed = true;
    const next = { ...entry, albumId };
    if (artistId !== undefined) next.artistId = artistId;
    if (entry.coverArt === entry.albumId) next.coverArt = albumId;
    const newKey = `local|${albumId}`;
    // Several old albums that became one: their plays add up.
    moved[newKey] = moved[newKey] ? merged(moved[newKey], next) : next;
  }
  if (changed) storedPlayHistory.write(moved);
}

function merged<T extends { playCount: number; lastPlayed: number }>(a: T, b: T): T {
  const latest = b.lastPlayed > a.lastPlayed ? b : a;
  return { ...latest, playCount: a.playCount + b.playCount, lastPlayed: latest.lastPlayed };
}

function followInPlaylists({ albums, artists }: IdAliases): void {
  const playlists = storedPlaylists.read() as unknown[];
  let changed = false;
  const follow = (song: Record<string, unknown>): Record<string, unknown> => {
    if (song.source !== 'local') return song;
    const next = { ...song };
    const album = typeof song.albumId === 'string' ? albums.get(song.albumId) : undefined;
    if (album !== undefined) {
      if (song.coverArt === song.albumId) next.coverArt = album;
      next.albumId = album;
    }
    const artist = typeof song.artistId === 'string' ? artists.get(song.artistId) : undefined;
    if (artist !== undefined) next.artistId = artist;
    if (album === undefined && artist === undefined) return song;
    changed = true;
    return next;
  };
  const out = playlists.map((p) => {
    const playlist = record(p);
    if (!playlist || !Array.isArray(playlist.songs)) return p;
    return { ...playlist, songs: playlist.songs.map((s) => (record(s) ? follow(record(s)!) : s)) };
  });
  if (changed) storedPlaylists.write(out);
}
