// Test helper: a Subsonic-compatible server on loopback, answering from a small in-memory
// library or from a test's own handler, and recording every request it gets.
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import type { Album, Artist, Song } from './types';

/** An answer given exactly as written (status, body text, optional delay before the head). */
export class Raw {
  constructor(
    readonly status: number,
    readonly body: string,
    readonly delayMs = 0,
  ) {}
}

/** A reply payload (wrapped in an ok envelope), a Raw answer, or undefined for "not handled". */
export type Handler = (method: string, query: URLSearchParams) => unknown;

export type FakeSubsonic = {
  /** The server address, without /rest. */
  url: string;
  /** Every request, in arrival order. */
  requests: URL[];
  /** The requests for one method. */
  calls: (method: string) => URLSearchParams[];
  /** Replaces the handler. */
  handle: (handler: Handler) => void;
  close: () => Promise<void>;
};

export function ok(payload: Record<string, unknown> = {}): Raw {
  return new Raw(200, JSON.stringify({ 'subsonic-response': { status: 'ok', version: '1.16.1', ...payload } }));
}

export function failed(code: number | undefined, message: string | undefined): Raw {
  const error: Record<string, unknown> = {};
  if (code !== undefined) error.code = code;
  if (message !== undefined) error.message = message;
  return new Raw(200, JSON.stringify({ 'subsonic-response': { status: 'failed', version: '1.16.1', error } }));
}

export async function startFakeSubsonic(handler: Handler = () => undefined): Promise<FakeSubsonic> {
  const requests: URL[] = [];
  let current = handler;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://fake');
    requests.push(url);
    const method = url.pathname.replace(/^\/rest\//, '');
    let answer: unknown;
    try {
      answer = current(method, url.searchParams);
    } catch (e) {
      answer = new Raw(500, String(e));
    }
    const raw =
      answer instanceof Raw ? answer : answer === undefined ? failed(70, `unknown method ${method}`) : ok(answer as Record<string, unknown>);
    const send = () => {
      if (res.destroyed) return;
      // As real servers do, so that pages on other origins (the kiosk) can read the answers.
      res.writeHead(raw.status, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
      res.end(raw.body);
    };
    if (raw.delayMs > 0) setTimeout(send, raw.delayMs);
    else send();
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    requests,
    calls: (method) => requests.filter((u) => u.pathname === `/rest/${method}`).map((u) => u.searchParams),
    handle: (h) => {
      current = h;
    },
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

export type FakeLibrary = {
  albums?: Album[];
  artists?: Artist[];
  songs?: Song[];
  genres?: { value?: string; name?: string; songCount: number; albumCount: number }[];
  starred?: { song?: Song[]; album?: Album[]; artist?: Artist[] };
};

const contains = (text: unknown, q: string) => typeof text === 'string' && text.toLowerCase().includes(q);

/** Answers the browsing methods from `lib` the way a music server would. */
export function libraryHandler(lib: FakeLibrary): Handler {
  const albums = lib.albums ?? [];
  const artists = lib.artists ?? [];
  const songs = lib.songs ?? [];
  const num = (q: URLSearchParams, key: string, fallback: number) => Number(q.get(key) ?? fallback);
  return (method, q) => {
    switch (method) {
      case 'ping':
        return {};
      case 'getAlbumList2': {
        const genre = q.get('genre');
        const kept = genre ? albums.filter((a) => a.genre === genre) : albums;
        const offset = num(q, 'offset', 0);
        return { albumList2: { album: kept.slice(offset, offset + num(q, 'size', 10)) } };
      }
      case 'getAlbum': {
        const album = albums.find((a) => a.id === q.get('id'));
        return album ? { album: { ...album, song: songs.filter((s) => s.albumId === album.id) } } : failed(70, 'Album not found');
      }
      case 'getArtists':
        return { artists: { index: [{ name: 'A', artist: artists }] } };
      case 'getArtist': {
        const artist = artists.find((a) => a.id === q.get('id'));
        if (!artist) return failed(70, 'Artist not found');
        // As the local library's view answers: albums of other album artists with a song by this one.
        const appearsOn = albums.filter((a) => a.artistId !== artist.id && songs.some((s) => s.albumId === a.id && s.artistId === artist.id));
        return { artist: { ...artist, album: albums.filter((a) => a.artistId === artist.id), ...(appearsOn.length > 0 && { appearsOn }) } };
      }
      case 'getGenres':
        return { genres: { genre: lib.genres ?? [] } };
      case 'getSongsByGenre':
        return { songsByGenre: { song: songs.filter((s) => s.genre === q.get('genre')) } };
      case 'getStarred2':
        return { starred2: { song: [], album: [], artist: [], ...lib.starred } };
      case 'search3': {
        const text = (q.get('query') ?? '').toLowerCase();
        return {
          searchResult3: {
            album: albums.filter((a) => contains(a.name, text)).slice(0, num(q, 'albumCount', 20)),
            song: songs.filter((s) => contains(s.title, text)).slice(0, num(q, 'songCount', 20)),
            artist: artists.filter((a) => contains(a.name, text)).slice(0, num(q, 'artistCount', 20)),
          },
        };
      }
      case 'star':
      case 'unstar':
      case 'scrobble':
        return {};
      default:
        return undefined;
    }
  };
}
