// The one library client the screens and the player use: a music server, the local
// library (through its Subsonic emulation), or both joined. Among duplicates the local
// copy wins, since it plays without the network.
import {
  defaultQueueBase,
  MusicServerClient,
  trimTrailingSlashes,
  type ServerConfig,
} from './music_server_client';
import type {
  Album,
  Artist,
  ArtistDetail,
  Genre,
  Lyrics,
  MusicVideo,
  PlaylistSummary,
  SearchResult,
  Song,
  SourceName,
  StarTarget,
  Starred,
} from './types';

export const MERGE_CACHE_TTL = 30_000;
const ALL = 100_000;
const LOCAL_USER = 'local';
// The local server accepts any credentials; it is reachable from this machine only.
const LOCAL_PASSWORD = 'x';

export type MergedOptions = {
  /** The guest queue server's address ('' for none); defaults to the one the host published. */
  queueBase?: () => string;
  /** Milliseconds since the epoch; for the merge cache. */
  now?: () => number;
};

type Extra = Record<string, unknown>;
type CacheEntry = { at: number; albums: Promise<Album[]> };

const norm = (s: unknown) => (typeof s === 'string' ? s : '').trim().toLowerCase();

/** Same name and artist, whatever the case and surrounding spaces. */
export function albumKey(a: Album): string {
  return `${norm(a.name)}\0${norm(a.artist)}`;
}

function sortKey(x: { sortName?: string; name?: string }): string {
  return (x.sortName || x.name || '').toLowerCase();
}

const collator = new Intl.Collator();
function bySortKey<T extends { sortName?: string; name?: string }>(a: T, b: T): number {
  return collator.compare(sortKey(a), sortKey(b));
}

/** Keeps one item per key: the last local one, else the first. Keeps first-seen order. */
export function preferLocal<T extends { source?: SourceName }>(items: T[], key: (item: T) => string): T[] {
  const kept = new Map<string, T>();
  for (const item of items) {
    const k = key(item);
    if (!kept.has(k) || item.source === 'local') kept.set(k, item);
  }
  return [...kept.values()];
}

const tag = <T extends object>(items: T[], source: SourceName): (T & { source: SourceName })[] =>
  items.map((item) => ({ ...item, source }));

const tagLocalSongs = (songs: Song[]): Song[] => songs.map((s) => ({ ...s, source: 'local', localId: s.id }));

function shuffled<T>(items: T[]): T[] {
  const out = [...items];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

const NEWEST_FIRST = new Set(['newest', 'recent', 'frequent']);

export class MergedLibraryClient {
  readonly nav: MusicServerClient | null;
  local: MusicServerClient | null = null;
  localIds = new Set<string>();
  private readonly mergeCache = new Map<string, CacheEntry>();
  private readonly queueBase: () => string;
  private readonly now: () => number;

  constructor(nav: MusicServerClient | null, options: MergedOptions = {}) {
    this.nav = nav;
    this.queueBase = options.queueBase ?? defaultQueueBase;
    this.now = options.now ?? (() => Date.now());
  }

  get config(): ServerConfig {
    return this.nav?.config ?? { url: '', username: LOCAL_USER, password: '' };
  }
  get hasNav(): boolean {
    return this.nav !== null;
  }
  get hasLocal(): boolean {
    return this.local !== null;
  }
  get hasBothSources(): boolean {
    return this.hasNav && this.hasLocal;
  }

  async attachLocal(base: string): Promise<void> {
    // Covers of local ids are routed here; the local instance must never ask the queue
    // server for them as music-server covers.
    this.local = new MusicServerClient(
      { url: base, username: LOCAL_USER, password: LOCAL_PASSWORD },
      { queueBase: () => '' },
    );
    await this.refreshLocalIds();
  }

  async refreshLocalIds(): Promise<void> {
    this.mergeCache.clear();
    const local = this.local;
    if (!local) return;
    try {
      const [albums, artists, found] = await Promise.all([
        local.getAlbumList('alphabeticalByName', ALL, 0),
        local.getArtists(),
        local.search('', 1, ALL, 1000),
      ]);
      const ids = new Set<string>();
      for (const x of [...albums, ...artists, ...found.album, ...found.artist, ...found.song]) {
        if (x.id) ids.add(String(x.id));
      }
      this.localIds = ids;
    } catch {
      // Keep the ids we had.
    }
  }

  isLocal(id: string): boolean {
    if (!id || !this.local) return false;
    return this.nav ? this.localIds.has(id) : true;
  }

  async ping(): Promise<void> {
    const source = this.nav ?? this.local;
    if (!source) throw new Error('No library source configured');
    await source.ping();
  }

  getCoverUrl(id: string, size = 300): string | null {
    if (!id) return null;
    if (this.isLocal(id)) {
      const queue = trimTrailingSlashes(this.queueBase());
      return queue ? `${queue}/art/local/${encodeURIComponent(id)}` : this.local!.getCoverUrl(id, size);
    }
    return this.nav?.getCoverUrl(id, size) ?? null;
  }

  getStreamUrl(id: string, flac = false): string {
    if (this.isLocal(id)) return this.local!.getStreamUrl(id, flac);
    return this.nav?.getStreamUrl(id, flac) ?? '';
  }

  getVideoStreamUrl(id: string): string {
    return this.local?.getStreamUrl(id) ?? '';
  }

  async getAlbumList(type: string, size = 100, offset = 0, extra: Extra = {}): Promise<Album[]> {
    if (this.nav && this.local) {
      const merged = await this.mergedAlbums(type, extra);
      return (type === 'random' ? shuffled(merged) : merged).slice(offset, offset + size);
    }
    return this.fromSoleSource((source) => source.getAlbumList(type, size, offset, extra));
  }

  async getAllAlbums(type: string, extra: Extra = {}, limit = 1000): Promise<Album[]> {
    if (this.nav && this.local) {
      const merged = await this.mergedAlbums(type, extra);
      return (type === 'random' ? shuffled(merged) : merged).slice(0, limit);
    }
    return this.fromSoleSource((source) => source.getAllAlbums(type, extra, limit));
  }

  private async fromSoleSource(list: (source: MusicServerClient) => Promise<Album[]>): Promise<Album[]> {
    if (this.nav) return tag(await list(this.nav), 'navidrome');
    return this.local ? tag(await list(this.local).catch(() => []), 'local') : [];
  }

  private mergedAlbums(type: string, extra: Extra): Promise<Album[]> {
    const key = `${type}\0${JSON.stringify(extra)}`;
    const hit = this.mergeCache.get(key);
    if (hit && this.now() - hit.at < MERGE_CACHE_TTL) return hit.albums;
    const albums = this.buildMerged(type, extra);
    // Callers during the build share it; the 30 s count from when it is done, since a
    // large catalogue takes seconds to page through.
    const entry = { at: Infinity, albums };
    this.mergeCache.set(key, entry);
    albums.then(
      () => {
        entry.at = this.now();
      },
      // A failed build must not answer later calls.
      () => this.mergeCache.get(key) === entry && this.mergeCache.delete(key),
    );
    return albums;
  }

  private async buildMerged(type: string, extra: Extra): Promise<Album[]> {
    const [remote, local] = await Promise.all([
      this.nav!.getAllAlbums(type, extra, ALL),
      this.local!.getAllAlbums(type, extra, ALL).catch(() => []),
    ]);
    const albums = preferLocal([...tag(remote, 'navidrome'), ...tag(local, 'local')], albumKey);
    if (NEWEST_FIRST.has(type)) {
      const created = (a: Album) => (typeof a.created === 'string' ? a.created : '');
      return albums.sort((a, b) => (created(a) < created(b) ? 1 : created(a) > created(b) ? -1 : 0));
    }
    return albums.sort(bySortKey);
  }

  async getAlbum(id: string): Promise<Album> {
    if (this.isLocal(id)) {
      const album = await this.local!.getAlbum(id);
      return { ...album, source: 'local', song: tagLocalSongs(album.song ?? []) };
    }
    if (!this.nav) throw new Error(`Unknown album ${id}`);
    const album = await this.nav.getAlbum(id);
    return { ...album, source: 'navidrome', song: tag(album.song ?? [], 'navidrome') };
  }

  async getArtists(): Promise<Artist[]> {
    const [remote, local] = await Promise.all([
      this.nav ? this.nav.getArtists() : Promise.resolve([]),
      this.local ? this.local.getArtists().catch(() => []) : Promise.resolve([]),
    ]);
    const all = [...tag(remote, 'navidrome'), ...tag(local, 'local')];
    return preferLocal(all, (a) => norm(a.name)).sort(bySortKey);
  }

  async getArtist(id: string): Promise<ArtistDetail> {
    const ownerIsLocal = this.isLocal(id);
    const owner = ownerIsLocal ? this.local : this.nav;
    if (!owner) throw new Error(`Unknown artist ${id}`);
    const found = await owner.getArtist(id);
    const albums = tag(found.album, ownerIsLocal ? 'local' : 'navidrome');
    const other = ownerIsLocal ? this.nav : this.local;
    if (this.hasBothSources && other) {
      const others = ownerIsLocal ? await other.getArtists() : await other.getArtists().catch(() => []);
      const twin = others.find((a) => norm(a.name) === norm(found.artist.name));
      if (twin) {
        const more = ownerIsLocal ? await other.getArtist(twin.id) : await other.getArtist(twin.id).catch(() => null);
        const seen = new Set(albums.map(albumKey));
        for (const album of tag(more?.album ?? [], ownerIsLocal ? 'navidrome' : 'local')) {
          if (!seen.has(albumKey(album))) {
            seen.add(albumKey(album));
            albums.push(album);
          }
        }
      }
    }
    return { artist: found.artist, album: albums };
  }

  async getArtistInfo(id: string): Promise<Record<string, unknown> | null> {
    try {
      if (this.isLocal(id)) {
        if (this.nav) {
          const name = (await this.local!.getArtist(id)).artist.name;
          const twin = (await this.nav.getArtists()).find((a) => norm(a.name) === norm(name));
          const info = twin ? await this.nav.getArtistInfo(twin.id) : null;
          if (info) return info;
        }
        return await this.local!.getArtistInfo(id);
      }
      return (await this.nav?.getArtistInfo(id)) ?? null;
    } catch {
      return null;
    }
  }

  async getGenres(): Promise<Genre[]> {
    const [remote, local] = await Promise.all([
      this.nav ? this.nav.getGenres() : Promise.resolve([]),
      this.local ? this.local.getGenres().catch(() => []) : Promise.resolve([]),
    ]);
    const joined = new Map<string, Genre>();
    for (const g of [...remote, ...local]) {
      const k = g.name.toLowerCase();
      const had = joined.get(k);
      joined.set(
        k,
        had
          ? { ...had, songCount: had.songCount + g.songCount, albumCount: had.albumCount + g.albumCount }
          : { ...g },
      );
    }
    return [...joined.values()].sort((a, b) => b.songCount - a.songCount);
  }

  async getAllSongsByGenre(genre: string, count = 2000): Promise<Song[]> {
    const [remote, local] = await Promise.all([
      this.nav ? this.nav.getAllSongsByGenre(genre, count) : Promise.resolve([]),
      this.local ? this.local.getAllSongsByGenre(genre, count).catch(() => []) : Promise.resolve([]),
    ]);
    return [...tag(remote, 'navidrome'), ...tagLocalSongs(local)];
  }

  async getStarred(): Promise<Starred> {
    const none: Starred = { song: [], album: [], artist: [] };
    const [remote, local] = await Promise.all([
      this.nav ? this.nav.getStarred() : Promise.resolve(none),
      this.local ? this.local.getStarred().catch(() => none) : Promise.resolve(none),
    ]);
    return {
      song: [...tag(remote.song, 'navidrome'), ...tagLocalSongs(local.song)],
      album: preferLocal([...tag(remote.album, 'navidrome'), ...tag(local.album, 'local')], albumKey),
      artist: [...tag(remote.artist, 'navidrome'), ...tag(local.artist, 'local')],
    };
  }

  star(target: StarTarget): Promise<void> {
    return this.changeStar(target, true);
  }

  unstar(target: StarTarget): Promise<void> {
    return this.changeStar(target, false);
  }

  private async changeStar(target: StarTarget, on: boolean): Promise<void> {
    const fields = target as { id?: string; albumId?: string; artistId?: string };
    for (const field of ['id', 'albumId', 'artistId'] as const) {
      const value = fields[field];
      if (value && this.isLocal(value)) {
        const only = { [field]: value } as StarTarget;
        await (on ? this.local!.star(only) : this.local!.unstar(only));
        return;
      }
    }
    if (this.nav) await (on ? this.nav.star(target) : this.nav.unstar(target));
  }

  async scrobble(id: string, submission = true): Promise<void> {
    if (this.nav && !this.isLocal(id)) await this.nav.scrobble(id, submission);
  }

  async getRandomSongs(count = 50): Promise<Song[]> {
    return this.nav ? tag(await this.nav.getRandomSongs(count), 'navidrome') : [];
  }

  async search(text: string, albumCount = 48, songCount = 48, artistCount = 0): Promise<SearchResult> {
    const none: SearchResult = { album: [], song: [], artist: [] };
    const [remote, local] = await Promise.all([
      this.nav ? this.nav.search(text, albumCount, songCount, artistCount) : Promise.resolve(none),
      this.local ? this.local.search(text, albumCount, songCount, artistCount).catch(() => none) : Promise.resolve(none),
    ]);
    return {
      album: preferLocal([...tag(remote.album, 'navidrome'), ...tag(local.album, 'local')], albumKey),
      song: [...tag(remote.song, 'navidrome'), ...tagLocalSongs(local.song)],
      artist: [...tag(remote.artist, 'navidrome'), ...tag(local.artist, 'local')],
    };
  }

  async getLyrics(song: Song): Promise<Lyrics | null> {
    if (song.source === 'local' || this.isLocal(song.id)) return this.local ? this.local.getLyrics(song) : null;
    return this.nav ? this.nav.getLyrics(song) : null;
  }

  async getMusicVideos(): Promise<MusicVideo[]> {
    return this.local ? this.local.getMusicVideos().catch(() => []) : [];
  }

  async getPlaylists(): Promise<PlaylistSummary[]> {
    return this.nav ? this.nav.getPlaylists() : [];
  }

  async getPlaylist(id: string): Promise<Song[]> {
    return this.nav ? this.nav.getPlaylist(id) : [];
  }

  async createPlaylist(name: string, songIds: string[]): Promise<string> {
    if (!this.nav) throw new Error('No server connected');
    return this.nav.createPlaylist(name, songIds);
  }

  async deletePlaylist(id: string): Promise<void> {
    if (!this.nav) throw new Error('No server connected');
    await this.nav.deletePlaylist(id);
  }
}
