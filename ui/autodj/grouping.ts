// The Auto DJ picks arranged for the view: artists, their starred albums with the starred
// songs in disc and track order, the albums of songs starred on their own, and songs
// without an album under "Other songs". Every pick Auto DJ may play is listed.
import type { Album, Artist, Song, Starred } from '../library/types';

export type PickAlbum = { id: string; name: string; coverArt?: string; songs: Song[] };
export type PickArtist = { id: string; name: string; albums: PickAlbum[] };

const UNKNOWN = 'Unknown';
export const STRAY_PREFIX = '__stray__';

/** The track number, else a number at the start of the title ("07 - Intro"), else last. */
export function trackOrder(song: Song): number {
  if (typeof song.track === 'number') return song.track;
  const m = /^(\d{1,3})[ \-.)]/.exec(song.title ?? '');
  return m ? Number(m[1]) : Number.MAX_SAFE_INTEGER;
}

/** Disc by disc (none is the first), then by track, as the album screen lists them. */
const byTrack = (songs: Song[]) => [...songs].sort((a, b) => (a.discNumber ?? 1) - (b.discNumber ?? 1) || trackOrder(a) - trackOrder(b));

function groupBy<T>(items: readonly T[], key: (item: T) => string): Map<string, T[]> {
  const groups = new Map<string, T[]>();
  for (const item of items) {
    const k = key(item);
    const list = groups.get(k);
    if (list) list.push(item);
    else groups.set(k, [item]);
  }
  return groups;
}

const artistKey = (x: { artistId?: string; artist?: string }) => x.artistId || x.artist || UNKNOWN;

export function groupPicks(starred: Starred, collator: Intl.Collator = new Intl.Collator()): PickArtist[] {
  const withAlbum = starred.song.filter((s) => s.albumId);
  const songsByAlbum = groupBy(withAlbum, (s) => s.albumId!);
  const strays = groupBy(
    starred.song.filter((s) => !s.albumId),
    artistKey,
  );
  const albumsByArtist = groupBy(starred.album, artistKey);
  // Songs starred on their own, their album not: still picks, so listed under their album,
  // with the artist of the album's first song.
  const starredAlbums = new Set(starred.album.map((a) => a.id));
  const ownAlbums = new Map<string, PickAlbum[]>();
  for (const [albumId, songs] of groupBy(withAlbum.filter((s) => !starredAlbums.has(s.albumId!)), (s) => s.albumId!)) {
    const first = songs[0];
    const list = ownAlbums.get(artistKey(first)) ?? [];
    list.push({ id: albumId, name: first.album || 'Other songs', coverArt: first.coverArt || albumId, songs: byTrack(songs) });
    ownAlbums.set(artistKey(first), list);
  }

  const artists = new Map<string, Artist>(starred.artist.map((a) => [a.id, a]));
  for (const album of starred.album) {
    if (album.artistId && !artists.has(album.artistId)) artists.set(album.artistId, { id: album.artistId, name: album.artist ?? UNKNOWN });
  }

  const keys = [...new Set([...albumsByArtist.keys(), ...ownAlbums.keys(), ...strays.keys(), ...artists.keys()])];
  const result: PickArtist[] = [];
  for (const key of keys) {
    const listed = artists.get(key);
    const albums: PickAlbum[] = (albumsByArtist.get(key) ?? []).map((a: Album) => ({
      id: a.id,
      name: a.name,
      coverArt: a.coverArt,
      songs: byTrack(songsByAlbum.get(a.id) ?? []),
    }));
    const own = ownAlbums.get(key) ?? [];
    albums.push(...own);
    const stray = strays.get(key);
    if (stray) albums.push({ id: `${STRAY_PREFIX}${key}`, name: 'Other songs', songs: byTrack(stray) });
    if (albums.length === 0) continue;
    const named = stray?.[0]?.artist || own[0]?.songs[0]?.artist;
    result.push({ id: listed?.id ?? key, name: listed?.name ?? (key === UNKNOWN ? UNKNOWN : named || key), albums });
  }
  return result.sort((a, b) => collator.compare(a.name, b.name));
}
