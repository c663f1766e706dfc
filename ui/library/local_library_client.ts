// Client for the local library server's own endpoints (scan, library listing, stream, art,
// search, lyrics). Browsing goes through its Subsonic emulation instead.
import { readBootstrap } from '../foundation/bootstrap';
import { hasBridge, invokeHost } from '../foundation/bridge';
import { fetchWithTimeout } from '../foundation/fetch';
import { parseAliases, type IdAliases } from './id_aliases';
import { parseLocalLyricsText } from './lyrics';
import { dig, isObject, listOf } from './json';
import { trimTrailingSlashes } from './music_server_client';
import type { Album, CallOptions, LocalAlbum, LocalArtist, LocalLibrary, LocalScanStatus, LocalSearchResult, LocalSong, Lyrics, Song } from './types';

export const DEFAULT_LOCAL_BASE = 'http://127.0.0.1:47836';
export const LOCAL_BASE_KEY = 'vx:local.base';
const REQUEST_TIMEOUT_MS = 10_000;

/** Where the server's address may come from, tried in this order; each may give nothing. */
export type LocalBaseSources = {
  /** The address the host put in the page. */
  pageBase?: () => string;
  /** The host's `local_library_info` command. */
  hostBase?: () => Promise<string>;
  /** The address stored for running outside the host. */
  storedBase?: () => string;
};

function pageLocalBase(): string {
  return typeof window === 'undefined' ? '' : readBootstrap(window).localBase;
}

async function hostLocalBase(): Promise<string> {
  if (!hasBridge()) return '';
  try {
    const base = dig(await invokeHost<unknown>('local_library_info'), 'baseUrl');
    return typeof base === 'string' ? base : '';
  } catch {
    return '';
  }
}

function storedLocalBase(): string {
  try {
    return globalThis.localStorage?.getItem(LOCAL_BASE_KEY) ?? '';
  } catch {
    return '';
  }
}

export function mapLocalSong(s: LocalSong): Song {
  const song: Song = {
    id: s.id,
    localId: s.id,
    title: s.title,
    artist: s.artist,
    album: s.album,
    artistId: s.artist_id,
    albumId: s.album_id,
    coverArt: s.cover_art,
    suffix: s.suffix,
    source: 'local',
  };
  if (typeof s.duration === 'number') song.duration = s.duration;
  if (typeof s.track === 'number') song.track = s.track;
  if (typeof s.genre === 'string') song.genre = s.genre;
  return song;
}

/** The server answered, with a failure of its own ("Folder not found"); it is reachable. */
/** A local album as the screens show albums; the search screen maps its results the same way. */
export function mapLocalAlbum(a: LocalAlbum): Album {
  const album: Album = { id: a.id, name: a.name, artist: a.artist, artistId: a.artist_id, coverArt: a.id, songCount: a.song_count, source: 'local' };
  if (typeof a.year === 'number') album.year = a.year;
  return album;
}

export class LocalServerError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'LocalServerError';
  }
}

export class LocalLibraryClient {
  private base: string | null = null;
  private albums: LocalAlbum[] | null = null;
  private lookup: Promise<string> | null = null;
  private readonly sources: Required<LocalBaseSources>;

  constructor(sources: LocalBaseSources = {}) {
    this.sources = {
      pageBase: sources.pageBase ?? pageLocalBase,
      hostBase: sources.hostBase ?? hostLocalBase,
      storedBase: sources.storedBase ?? storedLocalBase,
    };
  }

  /** The server's address, looked up once; the first answer stays. */
  getBase(): Promise<string> {
    if (this.base !== null) return Promise.resolve(this.base);
    this.lookup ??= this.discover().then((base) => (this.base ??= base));
    return this.lookup;
  }

  setBase(base: string): void {
    this.base = trimTrailingSlashes(base);
  }

  private async discover(): Promise<string> {
    const page = this.fromPage();
    if (page) return page;
    const host = await this.sources.hostBase().catch(() => '');
    if (host) return trimTrailingSlashes(host);
    const stored = this.sources.storedBase();
    if (stored) return trimTrailingSlashes(stored);
    return DEFAULT_LOCAL_BASE;
  }

  private fromPage(): string {
    const page = this.sources.pageBase();
    return typeof page === 'string' && page !== '' ? trimTrailingSlashes(page) : '';
  }

  /** The base for URLs wanted right now: the known one, the page's, else the default. */
  private baseNow(): string {
    if (this.base === null) {
      const page = this.fromPage();
      if (page) this.base = page; // the lookup would answer the same
    }
    return this.base ?? DEFAULT_LOCAL_BASE;
  }

  /**
   * A failure comes with its status and {"error": "..."}; a refusal (4xx) carries the
   * server's own words. A 200 answer's own "error" member is data (a failed scan).
   */
  private async request(path: string, init: RequestInit = {}): Promise<unknown> {
    const res = await fetchWithTimeout(`${await this.getBase()}${path}`, init, REQUEST_TIMEOUT_MS);
    if (!res.ok) {
      const error = dig(await res.json().catch(() => null), 'error');
      if (typeof error === 'string' && res.status >= 400 && res.status < 500) throw new LocalServerError(error);
      throw new Error(`Local library server responded ${res.status}`);
    }
    return res.json();
  }

  async ping({ signal }: CallOptions = {}): Promise<boolean> {
    try {
      return dig(await this.request('/ping', { signal }), 'ok') === true;
    } catch {
      return false;
    }
  }

  /** Asks for a scan of `path`; false when the server was busy with a scan already. */
  async scan(path: string, { signal }: CallOptions = {}): Promise<boolean> {
    const body = await this.request('/scan', {
      signal,
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path }),
    });
    return dig(body, 'started') !== false;
  }

  /** Whether a scan runs and how many have ended, without the catalogue. */
  async getScanStatus({ signal }: CallOptions = {}): Promise<LocalScanStatus> {
    const body = await this.request('/library/status', { signal });
    const generation = dig(body, 'generation');
    if (!isObject(body) || typeof generation !== 'number') throw new Error('Malformed response');
    const count = (v: unknown) => (typeof v === 'number' ? v : 0);
    return { scanning: body.scanning === true, generation, songs: count(body.songs), albums: count(body.albums) };
  }

  async getLibrary({ signal }: CallOptions = {}): Promise<LocalLibrary> {
    // A failed scan is a library state ("Folder not found", not scanning), not a failed request.
    const body = await this.request('/library', { signal });
    if (!isObject(body)) throw new Error('Malformed response');
    const library: LocalLibrary = {
      ...body,
      scanning: body.scanning === true,
      root: typeof body.root === 'string' ? body.root : null,
      error: typeof body.error === 'string' ? body.error : null,
      songs: listOf<LocalSong>(body.songs),
      albums: listOf<LocalAlbum>(body.albums),
    };
    if (!library.scanning && library.error === null) this.albums = library.albums;
    return library;
  }

  /** Old ids of the albums and artists the last scan regrouped. */
  async getAliases({ signal }: CallOptions = {}): Promise<IdAliases> {
    return parseAliases(await this.request('/aliases', { signal }));
  }

  /** The albums of the last finished scan: read with its library, downloaded again only when unknown. */
  async getAlbums(opts: CallOptions = {}): Promise<LocalAlbum[]> {
    return this.albums ?? (await this.getLibrary(opts)).albums;
  }

  getStreamUrl(id: string): string {
    return `${this.baseNow()}/stream?id=${encodeURIComponent(id)}`;
  }

  async getStreamUrlAsync(id: string): Promise<string> {
    return `${await this.getBase()}/stream?id=${encodeURIComponent(id)}`;
  }

  getCoverUrl(id: string): string {
    return `${this.baseNow()}/art?id=${encodeURIComponent(id)}`;
  }

  async getCoverUrlAsync(id: string): Promise<string> {
    return `${await this.getBase()}/art?id=${encodeURIComponent(id)}`;
  }

  async search(text: string, { signal }: CallOptions = {}): Promise<LocalSearchResult> {
    const body = await this.request(`/search?q=${encodeURIComponent(text)}`, { signal });
    return {
      songs: listOf<LocalSong>(dig(body, 'songs')).map(mapLocalSong),
      albums: listOf<LocalAlbum>(dig(body, 'albums')),
      artists: listOf<LocalArtist>(dig(body, 'artists')),
    };
  }

  async getLyrics(song: Pick<Song, 'id' | 'localId'>, { signal }: CallOptions = {}): Promise<Lyrics | null> {
    const path = `/lyrics?id=${encodeURIComponent(song.localId || song.id)}`;
    const value = dig(await this.request(path, { signal }), 'value');
    return typeof value === 'string' ? parseLocalLyricsText(value) : null;
  }
}
