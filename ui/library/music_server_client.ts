// Client for a Subsonic-compatible server: the outside music server, or the local library
// server's emulation of it under /rest.
import SparkMD5 from 'spark-md5';
import { readBootstrap } from '../foundation/bootstrap';
import { fetchWithTimeout } from '../foundation/fetch';
import { dig, isObject, listOf } from './json';
import { lyricsValue, parseLyricsReply, plainLyrics } from './lyrics';
import type {
  Album,
  Artist,
  ArtistDetail,
  CallOptions,
  Genre,
  Lyrics,
  MusicVideo,
  PlaylistSummary,
  SearchResult,
  Song,
  StarTarget,
  Starred,
} from './types';

export const API_VERSION = '1.16.1';
export const CLIENT_NAME = 'Vellumox';
const REQUEST_TIMEOUT_MS = 15_000;
const ALBUM_PAGE = 500;

/** Held in memory only: the password is never stored. */
export type ServerConfig = { url: string; username: string; password: string };

export type MusicServerOptions = {
  /**
   * The guest queue server's address, whose cover cache serves this server's covers;
   * '' for none. Defaults to the address the host published in the page.
   */
  queueBase?: () => string;
};

/** A failure reported by the server or its HTTP layer; `code` -1 when there is none. */
export class ServerError extends Error {
  readonly code: number;
  constructor(code: number, message: string) {
    super(message);
    this.name = 'ServerError';
    this.code = code;
  }
}

export type SubsonicResponse = Record<string, unknown> & { status: string };
type Params = Record<string, unknown>;

export function trimTrailingSlashes(url: string): string {
  return url.replace(/\/+$/, '');
}

export function defaultQueueBase(): string {
  return typeof window === 'undefined' ? '' : trimTrailingSlashes(readBootstrap(window).queueInfo.baseUrl);
}

const SALT_CHARS = 'abcdefghijklmnopqrstuvwxyz0123456789';

/** 8 random lowercase alphanumerics from the platform's cryptographic source. */
export function randomSalt(): string {
  let salt = '';
  const bytes = new Uint8Array(16);
  while (salt.length < 8) {
    crypto.getRandomValues(bytes);
    // 252 = 7 * 36: dropping larger bytes keeps every character equally likely.
    for (const b of bytes) if (b < 252 && salt.length < 8) salt += SALT_CHARS[b % 36];
  }
  return salt;
}

/** Lowercase hex MD5 of the UTF-8 bytes of password + salt. */
export function subsonicToken(password: string, salt: string): string {
  const bytes = new TextEncoder().encode(password + salt);
  return SparkMD5.ArrayBuffer.hash(bytes.buffer as ArrayBuffer);
}

/** A song as the screens read it: a disc number counts only as a positive integer. */
function songOf(song: Song): Song {
  const disc = song.discNumber;
  if (disc === undefined || (typeof disc === 'number' && Number.isInteger(disc) && disc > 0)) return song;
  const rest = { ...song };
  delete rest.discNumber;
  return rest;
}

const songsOf = (v: unknown): Song[] => listOf<Song>(v).map(songOf);

function encodeParams(params: Params): string {
  const parts: string[] = [];
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    for (const v of Array.isArray(value) ? value : [value]) {
      parts.push(`${encodeURIComponent(key)}=${encodeURIComponent(String(v))}`);
    }
  }
  return parts.join('&');
}

export class MusicServerClient {
  readonly config: ServerConfig;
  /** The server's /rest address; exactly "/rest" when no server is configured. */
  readonly base: string;
  /**
   * The authentication query. One salt per instance keeps stream and cover URLs stable
   * for the player's comparisons and the browser's cache; a new instance draws a new one.
   */
  readonly auth: string;
  private readonly queueBase: () => string;

  constructor(config: ServerConfig, options: MusicServerOptions = {}) {
    this.config = config;
    const url = trimTrailingSlashes(config.url ?? '');
    this.base = url.endsWith('/rest') ? url : `${url}/rest`;
    this.queueBase = options.queueBase ?? defaultQueueBase;
    const salt = randomSalt();
    this.auth = encodeParams({
      u: config.username ?? '',
      t: subsonicToken(config.password ?? '', salt),
      s: salt,
      v: API_VERSION,
      c: CLIENT_NAME,
    });
  }


  async req(method: string, params: Params = {}, { signal }: CallOptions = {}): Promise<SubsonicResponse> {
    if (this.base === '' || this.base === '/rest') {
      throw new ServerError(-1, `${method} is not implemented for this client (no server URL configured)`);
    }
    const query = encodeParams(params);
    const url = `${this.base}/${method}?${this.auth}${query ? `&${query}` : ''}&f=json`;
    const res = await fetchWithTimeout(url, { signal }, REQUEST_TIMEOUT_MS);
    if (!res.ok) throw new ServerError(res.status, `Server responded ${res.status}`);
    let body: unknown;
    try {
      body = await res.json();
    } catch (e) {
      if (signal?.aborted) throw e;
      throw new Error('Malformed response');
    }
    const reply = dig(body, 'subsonic-response');
    if (!isObject(reply)) throw new Error('Malformed response');
    if (reply.status !== 'ok') {
      const code = dig(reply, 'error', 'code');
      const message = dig(reply, 'error', 'message');
      throw new ServerError(
        typeof code === 'number' && Number.isFinite(code) ? code : -1,
        typeof message === 'string' ? message : 'Unknown error',
      );
    }
    return reply as SubsonicResponse;
  }

  async ping(opts?: CallOptions): Promise<void> {
    await this.req('ping', {}, opts);
  }

  getCoverUrl(id: string, size = 300): string | null {
    if (!id) return null;
    const queue = this.queueBase();
    if (queue) return `${trimTrailingSlashes(queue)}/art/nd/${encodeURIComponent(id)}?size=${size}`;
    return `${this.base}/getCoverArt?${this.auth}&id=${encodeURIComponent(id)}&size=${size}`;
  }

  getStreamUrl(id: string, flac = false): string {
    return `${this.base}/stream?${this.auth}&id=${encodeURIComponent(id)}${flac ? '&format=flac' : ''}`;
  }

  async getAlbumList(type: string, size = 100, offset = 0, extra: Params = {}, opts?: CallOptions): Promise<Album[]> {
    const r = await this.req('getAlbumList2', { type, size, offset, ...extra }, opts);
    return listOf<Album>(dig(r, 'albumList2', 'album'));
  }

  async getAllAlbums(type: string, extra: Params = {}, limit = 1000, opts?: CallOptions): Promise<Album[]> {
    const all: Album[] = [];
    for (let offset = 0; offset < limit; offset += ALBUM_PAGE) {
      const page = await this.getAlbumList(type, ALBUM_PAGE, offset, extra, opts);
      all.push(...page);
      if (page.length < ALBUM_PAGE) break;
    }
    return all.slice(0, limit);
  }

  async getAlbum(id: string, opts?: CallOptions): Promise<Album> {
    const album = dig(await this.req('getAlbum', { id }, opts), 'album');
    if (!isObject(album)) throw new Error('Malformed response');
    return { ...(album as Album), song: songsOf(album.song) };
  }

  async getArtists(opts?: CallOptions): Promise<Artist[]> {
    const index = listOf<Record<string, unknown>>(dig(await this.req('getArtists', {}, opts), 'artists', 'index'));
    return index.flatMap((entry) => listOf<Artist>(entry.artist));
  }

  async getArtist(id: string, opts?: CallOptions): Promise<ArtistDetail> {
    const artist = dig(await this.req('getArtist', { id }, opts), 'artist');
    if (!isObject(artist)) throw new Error('Malformed response');
    return {
      artist: { id: String(artist.id ?? id), name: typeof artist.name === 'string' ? artist.name : '' },
      album: listOf<Album>(artist.album),
      appearsOn: listOf<Album>(artist.appearsOn),
    };
  }

  async getArtistInfo(id: string, opts?: CallOptions): Promise<Record<string, unknown> | null> {
    try {
      const info = dig(await this.req('getArtistInfo2', { id }, opts), 'artistInfo2');
      return isObject(info) ? info : null;
    } catch {
      return null;
    }
  }

  async getGenres(opts?: CallOptions): Promise<Genre[]> {
    const genres = listOf<Record<string, unknown>>(dig(await this.req('getGenres', {}, opts), 'genres', 'genre'));
    const text = (v: unknown) => (typeof v === 'string' ? v : undefined);
    const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
    return genres.map((g) => ({
      name: text(g.name) ?? text(g.value) ?? 'Unknown',
      songCount: count(g.songCount),
      albumCount: count(g.albumCount),
    }));
  }

  async getAllSongsByGenre(genre: string, count = 2000, opts?: CallOptions): Promise<Song[]> {
    return songsOf(dig(await this.req('getSongsByGenre', { genre, count }, opts), 'songsByGenre', 'song'));
  }

  async getRandomSongs(size = 50, opts?: CallOptions): Promise<Song[]> {
    return songsOf(dig(await this.req('getRandomSongs', { size }, opts), 'randomSongs', 'song'));
  }

  async getStarred(opts?: CallOptions): Promise<Starred> {
    const s = dig(await this.req('getStarred2', {}, opts), 'starred2');
    return {
      song: songsOf(dig(s, 'song')),
      album: listOf<Album>(dig(s, 'album')),
      artist: listOf<Artist>(dig(s, 'artist')),
    };
  }

  async star(target: StarTarget): Promise<void> {
    await this.req('star', starParams(target));
  }

  async unstar(target: StarTarget): Promise<void> {
    await this.req('unstar', starParams(target));
  }

  async scrobble(id: string, submission = true): Promise<void> {
    await this.req('scrobble', { id, submission: submission ? 'true' : 'false' });
  }

  async getPlaylists(opts?: CallOptions): Promise<PlaylistSummary[]> {
    return listOf<PlaylistSummary>(dig(await this.req('getPlaylists', {}, opts), 'playlists', 'playlist'));
  }

  async getPlaylist(id: string, opts?: CallOptions): Promise<Song[]> {
    const playlist = dig(await this.req('getPlaylist', { id }, opts), 'playlist');
    const songs = dig(playlist, 'song');
    return songsOf(Array.isArray(songs) ? songs : dig(playlist, 'entry'));
  }

  async createPlaylist(name: string, songIds: string[]): Promise<string> {
    const id = dig(await this.req('createPlaylist', { name, songId: songIds }), 'playlist', 'id');
    return typeof id === 'string' || typeof id === 'number' ? String(id) : '';
  }

  async deletePlaylist(id: string): Promise<void> {
    await this.req('deletePlaylist', { id });
  }

  async search(
    query: string,
    albumCount = 48,
    songCount = 48,
    artistCount = 0,
    opts?: CallOptions,
  ): Promise<SearchResult> {
    const r = dig(await this.req('search3', { query, albumCount, songCount, artistCount }, opts), 'searchResult3');
    return {
      album: listOf<Album>(dig(r, 'album')),
      song: songsOf(dig(r, 'song')),
      artist: listOf<Artist>(dig(r, 'artist')),
    };
  }

  /** Never fails: servers without the structured-lyrics extension get the plain call. */
  async getLyrics(song: Pick<Song, 'id' | 'artist' | 'title'>, opts?: CallOptions): Promise<Lyrics | null> {
    let reply: SubsonicResponse;
    try {
      reply = await this.req('getLyricsBySongId', { id: song.id }, opts);
    } catch {
      try {
        const value = lyricsValue(await this.req('getLyrics', { artist: song.artist, title: song.title }, opts));
        return value === null ? null : plainLyrics(value);
      } catch {
        return null;
      }
    }
    return parseLyricsReply(reply);
  }

  async getMusicVideos(opts?: CallOptions): Promise<MusicVideo[]> {
    return listOf<MusicVideo>(dig(await this.req('getMusicVideos', {}, opts), 'musicVideos', 'video'));
  }
}

/** Only the target's own field, whatever else the object carries. */
function starParams(target: StarTarget): Params {
  if ('id' in target && target.id) return { id: target.id };
  if ('albumId' in target && target.albumId) return { albumId: target.albumId };
  if ('artistId' in target && target.artistId) return { artistId: target.artistId };
  return {};
}
