// The one library client the screens and the player use: a music server, the local
// library (through its Subsonic emulation), or both joined. Among duplicates the local
// copy wins, since it plays without the network.
import { marked, type SourceFailure } from './source_failures';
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
  CallOptions,
  Genre,
  LocalLibrary,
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

/** What says which ids are local: the lists of the local library's answer. */
export type LocalIdLists = Pick<LocalLibrary, 'songs' | 'albums' | 'artists'>;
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

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

type MergedList = { albums: Album[]; failures: SourceFailure[] };
type CacheEntry = {
  result: Promise<MergedList>;
  /** When the build finished; the entry answers for MERGE_CACHE_TTL from then. */
  at: number;
  done: boolean;
  /** Callers still waiting for the build; when the last one gives up, so does the build. */
  waiting: number;
  controller: AbortController;
};

/** Letters that carry their mark inside them, so decomposing leaves them as they are. */
const PLAIN: Record<string, string> = { ø: 'o', æ: 'ae', œ: 'oe', ß: 'ss', ł: 'l', đ: 'd' };

/** A name as the two sources are compared: case, marks ("Björk", "bjork") and surrounding blanks aside. */
export const norm = (s: unknown) =>
  (typeof s === 'string' ? s : '')
    .trim()
    .toLowerCase()
    .normalize('NFD')
    .replace(/\p{Mn}/gu, '')
    .replace(/[øæœßłđ]/g, (c) => PLAIN[c]);

/** Same name and artist, whatever the case, marks and surrounding spaces. */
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

/** A source's genre names by folded name; its first spelling of each. */
function spellings(genres: Genre[]): Map<string, string> {
  const names = new Map<string, string>();
  for (const g of genres) if (!names.has(norm(g.name))) names.set(norm(g.name), g.name);
  return names;
}

const NEWEST_FIRST = new Set(['newest', 'recent', 'frequent']);

export class MergedLibraryClient {
  readonly nav: MusicServerClient | null;
  local: MusicServerClient | null = null;
  localIds = new Set<string>();
  private readonly mergeCache = new Map<string, CacheEntry>();
  /**
   * Each source's own spelling of its genres by folded name, from its last genre list; null
   * until one is read. The merged list shows one spelling, and a source asked by another's
   * may find nothing ("pop " is not "pop").
   */
  private readonly genreNames: Record<SourceName, Map<string, string> | null> = { navidrome: null, local: null };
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

  /** The local library's Subsonic view at `base`; `library`, when known, says which ids are local. */
  attachLocal(base: string, library: LocalIdLists | null = null): void {
    // Covers of local ids are routed here; the local instance must never ask the queue
    // server for them as music-server covers.
    this.local = new MusicServerClient(
      { url: base, username: LOCAL_USER, password: LOCAL_PASSWORD },
      { queueBase: () => '' },
    );
    if (library) this.setLocalIds(library);
  }

  /**
   * Which ids are local, from the library the session has just read: the catalogue is
   * downloaded once per scan, not again through the Subsonic view.
   */
  setLocalIds(library: LocalIdLists): void {
    this.mergeCache.clear();
    this.genreNames.local = null;
    const ids = new Set<string>();
    for (const x of [...library.songs, ...library.albums, ...(library.artists ?? [])]) {
      if (x.id) ids.add(String(x.id));
    }
    this.localIds = ids;
  }

  isLocal(id: string): boolean {
    if (!id || !this.local) return false;
    return this.nav ? this.localIds.has(id) : true;
  }

  async ping(opts?: CallOptions): Promise<void> {
    const source = this.nav ?? this.local;
    if (!source) throw new Error('No library source configured');
    await source.ping(opts);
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

  /**
   * Both halves of a merged answer, asked at once. A half that fails contributes `none`
   * and is named in the answer, so long as something stands in for it: when the server
   * fails and there is no local half (or it failed too), the server's error passes on.
   * A cancelled call always fails.
   */
  private async halves<T>(
    fromNav: (nav: MusicServerClient) => Promise<T>,
    fromLocal: (local: MusicServerClient) => Promise<T>,
    none: T,
    signal?: AbortSignal,
  ): Promise<{ remote: T; local: T; failures: SourceFailure[] }> {
    const [remote, local] = await Promise.allSettled([
      this.nav ? fromNav(this.nav) : Promise.resolve(none),
      this.local ? fromLocal(this.local) : Promise.resolve(none),
    ]);
    signal?.throwIfAborted();
    const failures: SourceFailure[] = [];
    if (remote.status === 'rejected') {
      if (!this.local || local.status === 'rejected') throw remote.reason;
      failures.push({ source: 'navidrome', message: messageOf(remote.reason) });
    }
    if (local.status === 'rejected') failures.push({ source: 'local', message: messageOf(local.reason) });
    return {
      remote: remote.status === 'fulfilled' ? remote.value : none,
      local: local.status === 'fulfilled' ? local.value : none,
      failures,
    };
  }

  async getAlbumList(type: string, size = 100, offset = 0, extra: Extra = {}, opts: CallOptions = {}): Promise<Album[]> {
    if (this.nav && this.local) {
      const { albums, failures } = await this.mergedAlbums(type, extra, opts.signal);
      return marked((type === 'random' ? shuffled(albums) : albums).slice(offset, offset + size), failures);
    }
    return this.fromSoleSource((source) => source.getAlbumList(type, size, offset, extra, opts), opts.signal);
  }

  async getAllAlbums(type: string, extra: Extra = {}, limit = 1000, opts: CallOptions = {}): Promise<Album[]> {
    if (this.nav && this.local) {
      const { albums, failures } = await this.mergedAlbums(type, extra, opts.signal);
      return marked((type === 'random' ? shuffled(albums) : albums).slice(0, limit), failures);
    }
    return this.fromSoleSource((source) => source.getAllAlbums(type, extra, limit, opts), opts.signal);
  }

  private async fromSoleSource(
    list: (source: MusicServerClient) => Promise<Album[]>,
    signal: AbortSignal | undefined,
  ): Promise<Album[]> {
    const { remote, local, failures } = await this.halves(list, list, [], signal);
    return marked(this.nav ? tag(remote, 'navidrome') : tag(local, 'local'), failures);
  }

  private mergedAlbums(type: string, extra: Extra, signal?: AbortSignal): Promise<MergedList> {
    // A random list is the whole list shuffled once per call: asking the sources for their
    // own random pages would give pages that overlap and leave albums out.
    if (type === 'random') type = 'alphabeticalByName';
    const key = `${type}\0${JSON.stringify(extra)}`;
    let entry = this.mergeCache.get(key);
    if (entry?.done && this.now() - entry.at >= MERGE_CACHE_TTL) {
      this.mergeCache.delete(key);
      entry = undefined;
    }
    if (!entry) {
      const controller = new AbortController();
      const made: CacheEntry = { result: this.buildMerged(type, extra, controller.signal), at: 0, done: false, waiting: 0, controller };
      this.mergeCache.set(key, made);
      made.result.then(
        (merged) => {
          made.done = true;
          made.at = this.now();
          // Without one half, the next call asks again.
          if (merged.failures.length > 0) this.forget(key, made);
        },
        () => this.forget(key, made),
      );
      entry = made;
    }
    return entry.done ? entry.result : this.join(key, entry, signal);
  }

  /**
   * Waits for a build in progress, which callers during it share (a large catalogue takes
   * seconds to page through). The build stops once every caller waiting for it has left.
   */
  private join(key: string, entry: CacheEntry, signal?: AbortSignal): Promise<MergedList> {
    if (!signal) {
      entry.waiting = Infinity;
      return entry.result;
    }
    entry.waiting++;
    return new Promise<MergedList>((resolve, reject) => {
      const leave = () => {
        reject(signal.reason);
        if (--entry.waiting === 0 && !entry.done) {
          entry.controller.abort(signal.reason);
          this.forget(key, entry);
        }
      };
      if (signal.aborted) return leave();
      signal.addEventListener('abort', leave, { once: true });
      entry.result.then(resolve, reject).finally(() => signal.removeEventListener('abort', leave));
    });
  }

  private forget(key: string, entry: CacheEntry): void {
    if (this.mergeCache.get(key) === entry) this.mergeCache.delete(key);
  }

  private async buildMerged(type: string, extra: Extra, signal: AbortSignal): Promise<MergedList> {
    const all = async (source: MusicServerClient) => {
      const own = typeof extra.genre === 'string' ? { ...extra, genre: await this.genreIn(source, extra.genre, { signal }) } : extra;
      return source.getAllAlbums(type, own, ALL, { signal });
    };
    const { remote, local, failures } = await this.halves(all, all, [], signal);
    const albums = preferLocal([...tag(remote, 'navidrome'), ...tag(local, 'local')], albumKey);
    if (NEWEST_FIRST.has(type)) {
      const created = (a: Album) => (typeof a.created === 'string' ? a.created : '');
      albums.sort((a, b) => (created(a) < created(b) ? 1 : created(a) > created(b) ? -1 : 0));
    } else {
      albums.sort(bySortKey);
    }
    return { albums, failures };
  }

  async getAlbum(id: string, opts?: CallOptions): Promise<Album> {
    if (this.isLocal(id)) {
      const album = await this.local!.getAlbum(id, opts);
      return { ...album, source: 'local', song: tagLocalSongs(album.song ?? []) };
    }
    if (!this.nav) throw new Error(`Unknown album ${id}`);
    const album = await this.nav.getAlbum(id, opts);
    return { ...album, source: 'navidrome', song: tag(album.song ?? [], 'navidrome') };
  }

  async getArtists(opts: CallOptions = {}): Promise<Artist[]> {
    const artists = (source: MusicServerClient) => source.getArtists(opts);
    const { remote, local, failures } = await this.halves(artists, artists, [], opts.signal);
    const all = [...tag(remote, 'navidrome'), ...tag(local, 'local')];
    return marked(preferLocal(all, (a) => norm(a.name)).sort(bySortKey), failures);
  }

  /**
   * The artist's own albums never wait on the other source: its albums only add to them.
   * The albums the artist appears on come from both halves (the local library names them;
   * a music server may not), an album on both once, as the local copy.
   */
  async getArtist(id: string, opts: CallOptions = {}): Promise<ArtistDetail> {
    const ownerIsLocal = this.isLocal(id);
    const owner = ownerIsLocal ? this.local : this.nav;
    if (!owner) throw new Error(`Unknown artist ${id}`);
    const [ownerSource, otherSource]: SourceName[] = ownerIsLocal ? ['local', 'navidrome'] : ['navidrome', 'local'];
    const found = await owner.getArtist(id, opts);
    const albums = tag(found.album, ownerSource);
    const guestOn = tag(found.appearsOn ?? [], ownerSource);
    const other = ownerIsLocal ? this.nav : this.local;
    const failures: SourceFailure[] = [];
    if (this.hasBothSources && other) {
      try {
        const twin = (await other.getArtists(opts)).find((a) => norm(a.name) === norm(found.artist.name));
        if (twin) {
          const more = await other.getArtist(twin.id, opts);
          const seen = new Set(albums.map(albumKey));
          for (const album of tag(more.album, otherSource)) {
            if (!seen.has(albumKey(album))) {
              seen.add(albumKey(album));
              albums.push(album);
            }
          }
          guestOn.push(...tag(more.appearsOn ?? [], otherSource));
        }
      } catch (e) {
        if (opts.signal?.aborted) throw e;
        failures.push({ source: otherSource, message: messageOf(e) });
      }
    }
    return marked({ artist: found.artist, album: albums, appearsOn: preferLocal(guestOn, albumKey) }, failures);
  }

  async getArtistInfo(id: string, opts: CallOptions = {}): Promise<Record<string, unknown> | null> {
    try {
      if (this.isLocal(id)) {
        if (this.nav) {
          try {
            const name = (await this.local!.getArtist(id, opts)).artist.name;
            const twin = (await this.nav.getArtists(opts)).find((a) => norm(a.name) === norm(name));
            const info = twin ? await this.nav.getArtistInfo(twin.id, opts) : null;
            if (info) return info;
          } catch (e) {
            // The server's biography is only preferred; the local one still serves.
            if (opts.signal?.aborted) throw e;
          }
        }
        return await this.local!.getArtistInfo(id, opts);
      }
      return (await this.nav?.getArtistInfo(id, opts)) ?? null;
    } catch {
      return null;
    }
  }

  /**
   * One genre per name whatever its case, marks and surrounding blanks, counts summed, under
   * the first spelling seen (the server's before the local one); the most played first.
   */
  async getGenres(opts: CallOptions = {}): Promise<Genre[]> {
    const genres = (source: MusicServerClient) => source.getGenres(opts);
    const { remote, local, failures } = await this.halves(genres, genres, [], opts.signal);
    const failed = (source: SourceName) => failures.some((f) => f.source === source);
    if (this.nav && !failed('navidrome')) this.genreNames.navidrome = spellings(remote);
    if (this.local && !failed('local')) this.genreNames.local = spellings(local);
    const joined = new Map<string, Genre>();
    for (const g of [...remote, ...local]) {
      const k = norm(g.name);
      const had = joined.get(k);
      joined.set(
        k,
        had
          ? { ...had, songCount: had.songCount + g.songCount, albumCount: had.albumCount + g.albumCount }
          : { ...g },
      );
    }
    return marked(
      [...joined.values()].sort((a, b) => b.songCount - a.songCount),
      failures,
    );
  }

  /**
   * The genre as `source` spells it, for a name from the merged list. Only with both sources:
   * a single source's names are its own. A source that cannot say is asked with the name given.
   */
  private async genreIn(source: MusicServerClient, genre: string, opts: CallOptions): Promise<string> {
    if (!this.hasBothSources) return genre;
    const which: SourceName = source === this.local ? 'local' : 'navidrome';
    try {
      const names = (this.genreNames[which] ??= spellings(await source.getGenres(opts)));
      return names.get(norm(genre)) ?? genre;
    } catch (e) {
      if (opts.signal?.aborted) throw e;
      return genre;
    }
  }

  async getAllSongsByGenre(genre: string, count = 2000, opts: CallOptions = {}): Promise<Song[]> {
    const songs = async (source: MusicServerClient) => source.getAllSongsByGenre(await this.genreIn(source, genre, opts), count, opts);
    const { remote, local, failures } = await this.halves(songs, songs, [], opts.signal);
    return marked([...tag(remote, 'navidrome'), ...tagLocalSongs(local)], failures);
  }

  async getStarred(opts: CallOptions = {}): Promise<Starred> {
    const none: Starred = { song: [], album: [], artist: [] };
    const starred = (source: MusicServerClient) => source.getStarred(opts);
    const { remote, local, failures } = await this.halves(starred, starred, none, opts.signal);
    return marked(
      {
        song: [...tag(remote.song, 'navidrome'), ...tagLocalSongs(local.song)],
        album: preferLocal([...tag(remote.album, 'navidrome'), ...tag(local.album, 'local')], albumKey),
        artist: [...tag(remote.artist, 'navidrome'), ...tag(local.artist, 'local')],
      },
      failures,
    );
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

  async getRandomSongs(count = 50, opts?: CallOptions): Promise<Song[]> {
    return this.nav ? tag(await this.nav.getRandomSongs(count, opts), 'navidrome') : [];
  }

  async search(
    text: string,
    albumCount = 48,
    songCount = 48,
    artistCount = 0,
    opts: CallOptions = {},
  ): Promise<SearchResult> {
    const none: SearchResult = { album: [], song: [], artist: [] };
    const find = (source: MusicServerClient) => source.search(text, albumCount, songCount, artistCount, opts);
    const { remote, local, failures } = await this.halves(find, find, none, opts.signal);
    return marked(
      {
        album: preferLocal([...tag(remote.album, 'navidrome'), ...tag(local.album, 'local')], albumKey),
        song: [...tag(remote.song, 'navidrome'), ...tagLocalSongs(local.song)],
        // One artist on both sources is listed once, as the local one.
        artist: preferLocal([...tag(remote.artist, 'navidrome'), ...tag(local.artist, 'local')], (a) => norm(a.name)),
      },
      failures,
    );
  }

  async getLyrics(song: Song, opts?: CallOptions): Promise<Lyrics | null> {
    if (song.source === 'local' || this.isLocal(song.id)) return this.local ? this.local.getLyrics(song, opts) : null;
    return this.nav ? this.nav.getLyrics(song, opts) : null;
  }

  async getMusicVideos(opts?: CallOptions): Promise<MusicVideo[]> {
    return this.local ? this.local.getMusicVideos(opts).catch(() => []) : [];
  }

  async getPlaylists(opts?: CallOptions): Promise<PlaylistSummary[]> {
    return this.nav ? this.nav.getPlaylists(opts) : [];
  }

  async getPlaylist(id: string, opts?: CallOptions): Promise<Song[]> {
    return this.nav ? this.nav.getPlaylist(id, opts) : [];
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
