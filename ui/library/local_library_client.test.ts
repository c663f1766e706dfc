import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { DEFAULT_LOCAL_BASE, LocalLibraryClient, LocalServerError, type LocalBaseSources } from './local_library_client';
import type { LocalSong } from './types';

type Seen = { method: string; url: string; type?: string; body: string };
let server: http.Server;
let base: string;
let seen: Seen[];
let answer: (url: string) => [number, string];

beforeAll(async () => {
  server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d: string) => (body += d));
    req.on('end', () => {
      seen.push({ method: req.method!, url: req.url!, type: req.headers['content-type'], body });
      const [status, text] = answer(req.url!);
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(text);
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => {
  server.closeAllConnections();
  server.close();
});
beforeEach(() => {
  seen = [];
  answer = () => [200, '{"ok":true}'];
});

const none = { pageBase: () => '', hostBase: async () => '', storedBase: () => '' };
const at = (b: string) => new LocalLibraryClient({ ...none, pageBase: () => b });

describe('finding the server', () => {
  const fail = async (): Promise<string> => {
    throw new Error('no bridge');
  };
  it.each<[string, LocalBaseSources, string]>([
    ['the page value first', { pageBase: () => 'http://127.0.0.1:4000/', hostBase: async () => 'http://h', storedBase: () => 's' }, 'http://127.0.0.1:4000'],
    ['then the host command', { hostBase: async () => 'http://127.0.0.1:4001//', storedBase: () => 's' }, 'http://127.0.0.1:4001'],
    ['then the stored value', { hostBase: fail, storedBase: () => 'http://127.0.0.1:4002/' }, 'http://127.0.0.1:4002'],
    ['else the default', {}, DEFAULT_LOCAL_BASE],
  ])('%s', async (_name, sources, expected) => {
    await expect(new LocalLibraryClient({ ...none, ...sources }).getBase()).resolves.toBe(expected);
  });

  it('looks once, keeps the first answer, and lets setBase replace it', async () => {
    const hostBase = vi.fn(async () => 'http://127.0.0.1:4001');
    const client = new LocalLibraryClient({ ...none, hostBase });
    expect(client.getStreamUrl('a b')).toBe(`${DEFAULT_LOCAL_BASE}/stream?id=a%20b`);
    const [first, second] = await Promise.all([client.getBase(), client.getBase()]);
    expect([first, second]).toEqual(['http://127.0.0.1:4001', 'http://127.0.0.1:4001']);
    hostBase.mockResolvedValue('http://127.0.0.1:9');
    await expect(client.getBase()).resolves.toBe('http://127.0.0.1:4001');
    expect(hostBase).toHaveBeenCalledOnce();
    expect(client.getCoverUrl('x')).toBe('http://127.0.0.1:4001/art?id=x');

    client.setBase('http://127.0.0.1:4005/');
    await expect(client.getCoverUrlAsync('al/1')).resolves.toBe('http://127.0.0.1:4005/art?id=al%2F1');
    await expect(client.getStreamUrlAsync('s')).resolves.toBe('http://127.0.0.1:4005/stream?id=s');
  });

  it('by default reads the page, the host command and the stored key', async () => {
    try {
      localStorage.setItem('vx:local.base', 'http://127.0.0.1:4002');
      window.__VX_BRIDGE__ = { invoke: async (cmd) => (cmd === 'local_library_info' ? { baseUrl: 'http://127.0.0.1:4001' } : null) };
      window.__VX_LOCAL_BASE__ = 'http://127.0.0.1:4000';
      await expect(new LocalLibraryClient().getBase()).resolves.toBe('http://127.0.0.1:4000');
      window.__VX_LOCAL_BASE__ = 7;
      await expect(new LocalLibraryClient().getBase()).resolves.toBe('http://127.0.0.1:4001');
      window.__VX_BRIDGE__ = { invoke: async () => ({ baseUrl: '' }) };
      await expect(new LocalLibraryClient().getBase()).resolves.toBe('http://127.0.0.1:4002');
    } finally {
      delete window.__VX_BRIDGE__;
      delete window.__VX_LOCAL_BASE__;
      localStorage.clear();
    }
  });

  it('uses the page value at once for URLs wanted before any lookup', () => {
    expect(at('http://127.0.0.1:4000/').getStreamUrl('s')).toBe('http://127.0.0.1:4000/stream?id=s');
  });
});

describe('requests', () => {
  it('pings, true only for an ok answer', async () => {
    const client = at(base);
    for (const [status, body, expected] of [
      [200, '{"ok":true}', true],
      [200, '{"ok":"yes"}', false],
      [200, 'not json', false],
      [503, '{"error":"busy"}', false],
    ] as const) {
      answer = () => [status, body];
      await expect(client.ping()).resolves.toBe(expected);
    }
    await expect(at('http://127.0.0.1:1').ping()).resolves.toBe(false);
  });

  it('starts a scan with a JSON body and reports the refusals', async () => {
    const client = at(base);
    answer = () => [200, '{"ok":true,"scanning":true,"started":true}'];
    await expect(client.scan('/music/Ünïcode "folder"')).resolves.toBe(true);
    expect(seen).toEqual([
      { method: 'POST', url: '/scan', type: 'application/json', body: JSON.stringify({ path: '/music/Ünïcode "folder"' }) },
    ]);
    // A scan already running (one the host started by itself): this one was not started.
    answer = () => [200, '{"ok":true,"scanning":true,"started":false}'];
    await expect(client.scan('/music')).resolves.toBe(false);
    answer = () => [400, '{"error":"path must be absolute"}'];
    await expect(client.scan('music')).rejects.toThrow('path must be absolute');
    await expect(client.scan('music')).rejects.toBeInstanceOf(LocalServerError);
    // Its own trouble is not a refusal to show: the status says it.
    for (const [status, body] of [[500, '{"error":"internal error"}'], [503, '{"error":"busy"}'], [502, '']] as const) {
      answer = () => [status, body];
      await expect(client.scan('/m')).rejects.toThrow(`Local library server responded ${status}`);
    }
  });

  it('reads the library and maps searched songs to library songs', async () => {
    const local: LocalSong = {
      id: 's1', title: 'T', artist: 'A', artist_id: 'ar', album: 'B', album_id: 'al', cover_art: 'al',
      duration: 61, track: null, year: 1999, genre: null, suffix: 'MP3', has_lyrics: false,
    };
    const client = at(base);
    answer = (url) =>
      url.startsWith('/search')
        ? [200, JSON.stringify({ albums: [{ id: 'al' }], artists: 'garbage', songs: [local, 3] })]
        : [200, JSON.stringify({ scanning: false, root: '/m', error: null, songs: [local], albums: 'x' })];
    await expect(client.search('a&b')).resolves.toEqual({
      albums: [{ id: 'al' }],
      artists: [],
      songs: [{
        id: 's1', localId: 's1', title: 'T', artist: 'A', album: 'B', artistId: 'ar', albumId: 'al',
        coverArt: 'al', duration: 61, suffix: 'MP3', source: 'local',
      }],
    });
    expect(seen[0].url).toBe('/search?q=a%26b');
    await expect(client.getLibrary()).resolves.toMatchObject({ scanning: false, root: '/m', error: null, songs: [local], albums: [] });

    // A scan of a missing folder is a library state, not a failed request.
    answer = () => [200, JSON.stringify({ scanning: false, root: '/gone', error: 'Folder not found', songs: [], albums: [] })];
    await expect(client.getLibrary()).resolves.toMatchObject({ scanning: false, root: '/gone', error: 'Folder not found' });
    answer = () => [400, JSON.stringify({ error: 'path must be absolute' })];
    await expect(client.scan('rel')).rejects.toThrow('path must be absolute');
  });

  it('reads the scan status without the catalogue, and refuses an answer without a generation', async () => {
    const client = at(base);
    answer = () => [200, '{"scanning":true,"generation":4,"songs":120,"albums":9}'];
    await expect(client.getScanStatus()).resolves.toEqual({ scanning: true, generation: 4, songs: 120, albums: 9 });
    expect(seen.map((r) => r.url)).toEqual(['/library/status']);
    for (const body of ['{"scanning":false}', '{"scanning":false,"generation":"4"}', '[]']) {
      answer = () => [200, body];
      await expect(client.getScanStatus()).rejects.toThrow('Malformed response');
    }
  });

  it('keeps the albums of the last finished scan, so the home shelf does not download the library again', async () => {
    const client = at(base);
    const status = (scanning: boolean, albums: string[], error: string | null = null) => () =>
      [200, JSON.stringify({ scanning, root: '/m', error, songs: [], albums: albums.map((id) => ({ id })) })] as [number, string];
    answer = status(true, []);
    await client.getLibrary();
    answer = status(false, ['a1', 'a2']);
    await expect(client.getAlbums()).resolves.toMatchObject([{ id: 'a1' }, { id: 'a2' }]);
    expect(seen.map((r) => r.url)).toEqual(['/library', '/library']);
    // A scanning or failed answer keeps the finished one.
    for (const answerNow of [status(true, []), status(false, [], 'Folder not found')]) {
      answer = answerNow;
      await client.getLibrary();
    }
    await expect(client.getAlbums()).resolves.toMatchObject([{ id: 'a1' }, { id: 'a2' }]);
    answer = status(false, ['a3']);
    await client.getLibrary();
    await expect(client.getAlbums()).resolves.toMatchObject([{ id: 'a3' }]);
    expect(seen).toHaveLength(5);
  });

  it('reads sidecar lyrics by the local id', async () => {
    const client = at(base);
    answer = () => [200, '{"value":"[00:01.5]la\\n\\nplain"}'];
    await expect(client.getLyrics({ id: 'x', localId: 'l/1' })).resolves.toEqual({
      synced: true,
      lines: [{ time: 1500, text: 'la' }, { text: 'plain' }],
    });
    expect(seen[0].url).toBe('/lyrics?id=l%2F1');
    answer = () => [200, '{"value":null}'];
    await expect(client.getLyrics({ id: 'x' })).resolves.toBeNull();
    expect(seen[1].url).toBe('/lyrics?id=x');
  });
});
