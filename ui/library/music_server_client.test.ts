// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createHash } from 'node:crypto';
import { TimeoutError } from '../foundation/fetch';
import { failed, Raw, startFakeSubsonic, type FakeSubsonic } from './fake_subsonic';
import { MusicServerClient, ServerError, subsonicToken } from './music_server_client';

let fake: FakeSubsonic;
let client: MusicServerClient;
const noQueue = { queueBase: () => '' };

beforeAll(async () => {
  fake = await startFakeSubsonic();
});
afterAll(() => fake.close());
beforeEach(() => {
  fake.requests.length = 0;
  fake.handle(() => undefined);
  client = new MusicServerClient({ url: `${fake.url}/`, username: 'dj bob', password: 'sesame' }, noQueue);
});

/** The query after the five authentication parameters. */
function paramsAfterAuth(url: URL): string {
  const pieces = url.search.slice(1).split('&');
  expect(pieces.slice(0, 5).map((p) => p.split('=')[0])).toEqual(['u', 't', 's', 'v', 'c']);
  return pieces.slice(5).join('&');
}

function checkAuth(q: URLSearchParams, user = 'dj bob', password = 'sesame') {
  const salt = q.get('s')!;
  expect(salt).toMatch(/^[a-z0-9]{8}$/);
  expect(q.get('t')).toBe(createHash('md5').update(password + salt, 'utf8').digest('hex'));
  expect([q.get('u'), q.get('v'), q.get('c')]).toEqual([user, '1.16.1', 'Vellumox']);
}

describe('addresses and authentication', () => {
  it.each([
    ['http://nas:4533', 'http://nas:4533/rest'],
    ['http://nas:4533///', 'http://nas:4533/rest'],
    ['http://nas/music/rest/', 'http://nas/music/rest'],
    ['http://nas/rest', 'http://nas/rest'],
    ['', '/rest'],
  ])('%j has the API base %j', (url, base) => {
    expect(new MusicServerClient({ url, username: 'u', password: 'p' }).base).toBe(base);
  });

  it('makes the token as the lowercase MD5 of password and salt', () => {
    expect(subsonicToken('sesame', 'c19b2d')).toBe('26719a1196d2a940705a59634eb18eab');
    // Non-ASCII passwords are hashed as UTF-8.
    expect(subsonicToken('pässwörd€', 'ab12')).toBe(createHash('md5').update('pässwörd€ab12', 'utf8').digest('hex'));
  });

  it('reuses one salt per instance and draws a new one for a new instance', async () => {
    const unicode = new MusicServerClient({ url: fake.url, username: 'zoë&co', password: 'pässwörd' }, noQueue);
    fake.handle(() => ({}));
    await unicode.ping();
    await unicode.ping();
    const urls = [...fake.requests.map((u) => u.searchParams), ...[1, 2].map(() => new URL(unicode.getStreamUrl('x')).searchParams)];
    for (const q of urls) checkAuth(q, 'zoë&co', 'pässwörd');
    expect(new Set(urls.map((q) => q.get('s'))).size).toBe(1);
    const again = new MusicServerClient({ url: fake.url, username: 'zoë&co', password: 'pässwörd' }, noQueue);
    expect(new URL(again.getStreamUrl('x')).searchParams.get('s')).not.toBe(urls[0].get('s'));
  });
});

describe('operations', () => {
  const song = (id: string) => ({ id, title: id, artist: 'a', album: 'b' });
  it.each([
    ['ping', (c: MusicServerClient) => c.ping(), 'ping', '', {}, undefined],
    ['getAlbumList', (c: MusicServerClient) => c.getAlbumList('byGenre', 20, 40, { genre: 'Rock & Roll' }), 'getAlbumList2',
      'type=byGenre&size=20&offset=40&genre=Rock%20%26%20Roll', { albumList2: { album: [{ id: 'al', name: 'A' }] } }, [{ id: 'al', name: 'A' }]],
    ['getAlbumList without albums', (c: MusicServerClient) => c.getAlbumList('newest'), 'getAlbumList2',
      'type=newest&size=100&offset=0', { albumList2: {} }, []],
    ['getAlbum', (c: MusicServerClient) => c.getAlbum('a/1'), 'getAlbum', 'id=a%2F1',
      { album: { id: 'a/1', name: 'N', song: [song('s1')] } }, { id: 'a/1', name: 'N', song: [song('s1')] }],
    ['getArtists', (c: MusicServerClient) => c.getArtists(), 'getArtists', '',
      { artists: { index: [{ name: 'A', artist: [{ id: '1', name: 'Abba' }] }, { name: 'B' }, { name: 'C', artist: [{ id: '2', name: 'Cher' }] }] } },
      [{ id: '1', name: 'Abba' }, { id: '2', name: 'Cher' }]],
    ['getArtist', (c: MusicServerClient) => c.getArtist('ar'), 'getArtist', 'id=ar',
      { artist: { id: 'ar', name: 'Abba', albumCount: 1, album: [{ id: 'al', name: 'Gold' }] } },
      { artist: { id: 'ar', name: 'Abba' }, album: [{ id: 'al', name: 'Gold' }], appearsOn: [] }],
    ['getArtist with albums it appears on', (c: MusicServerClient) => c.getArtist('ar'), 'getArtist', 'id=ar',
      { artist: { id: 'ar', name: 'Abba', appearsOn: [{ id: 'v', name: 'Hits', artist: 'Various' }, 'x', null] } },
      { artist: { id: 'ar', name: 'Abba' }, album: [], appearsOn: [{ id: 'v', name: 'Hits', artist: 'Various' }] }],
    ['getArtist with a stray appearsOn', (c: MusicServerClient) => c.getArtist('ar'), 'getArtist', 'id=ar',
      { artist: { id: 'ar', name: 'Abba', appearsOn: { id: 'v' } } }, { artist: { id: 'ar', name: 'Abba' }, album: [], appearsOn: [] }],
    ['getArtistInfo', (c: MusicServerClient) => c.getArtistInfo('ar'), 'getArtistInfo2', 'id=ar',
      { artistInfo2: { biography: '<b>Hi</b>' } }, { biography: '<b>Hi</b>' }],
    ['getGenres', (c: MusicServerClient) => c.getGenres(), 'getGenres', '',
      { genres: { genre: [{ name: 'Rock', value: 'rock', songCount: 3, albumCount: 1 }, { value: 'jazz', songCount: 2 }, { songCount: 1, albumCount: 1 }] } },
      [{ name: 'Rock', songCount: 3, albumCount: 1 }, { name: 'jazz', songCount: 2, albumCount: 0 }, { name: 'Unknown', songCount: 1, albumCount: 1 }]],
    ['getAllSongsByGenre', (c: MusicServerClient) => c.getAllSongsByGenre('Jazz'), 'getSongsByGenre', 'genre=Jazz&count=2000',
      { songsByGenre: { song: [song('s1')] } }, [song('s1')]],
    ['getRandomSongs', (c: MusicServerClient) => c.getRandomSongs(), 'getRandomSongs', 'size=50', {}, []],
    ['getStarred', (c: MusicServerClient) => c.getStarred(), 'getStarred2', '',
      { starred2: { song: [song('s1')] } }, { song: [song('s1')], album: [], artist: [] }],
    ['star', (c: MusicServerClient) => c.star({ albumId: 'al' }), 'star', 'albumId=al', {}, undefined],
    ['unstar', (c: MusicServerClient) => c.unstar({ id: 's1' }), 'unstar', 'id=s1', {}, undefined],
    ['scrobble', (c: MusicServerClient) => c.scrobble('s1', false), 'scrobble', 'id=s1&submission=false', {}, undefined],
    ['getPlaylists', (c: MusicServerClient) => c.getPlaylists(), 'getPlaylists', '',
      { playlists: { playlist: [{ id: 'p', name: 'Mix' }] } }, [{ id: 'p', name: 'Mix' }]],
    ['getPlaylist with entries', (c: MusicServerClient) => c.getPlaylist('p'), 'getPlaylist', 'id=p',
      { playlist: { id: 'p', entry: [song('s2')] } }, [song('s2')]],
    ['createPlaylist', (c: MusicServerClient) => c.createPlaylist('Mix', ['s2', 's1']), 'createPlaylist',
      'name=Mix&songId=s2&songId=s1', { playlist: { id: 77 } }, '77'],
    ['createPlaylist without an id', (c: MusicServerClient) => c.createPlaylist('Mix', []), 'createPlaylist', 'name=Mix', {}, ''],
    ['deletePlaylist', (c: MusicServerClient) => c.deletePlaylist('p'), 'deletePlaylist', 'id=p', {}, undefined],
    ['search', (c: MusicServerClient) => c.search('a b'), 'search3', 'query=a%20b&albumCount=48&songCount=48&artistCount=0',
      { searchResult3: { song: [song('s1')] } }, { album: [], song: [song('s1')], artist: [] }],
    ['getMusicVideos', (c: MusicServerClient) => c.getMusicVideos(), 'getMusicVideos', '',
      { musicVideos: { video: [{ id: 'v', title: 'T', artist: 'A' }] } }, [{ id: 'v', title: 'T', artist: 'A' }]],
  ])('%s', async (_name, call, method, params, reply, expected) => {
    fake.handle(() => reply);
    await expect(call(client)).resolves.toEqual(expected);
    expect(fake.requests).toHaveLength(1);
    const [url] = fake.requests;
    expect(url.pathname).toBe(`/rest/${method}`);
    checkAuth(url.searchParams);
    expect(paramsAfterAuth(url)).toBe(params ? `${params}&f=json` : 'f=json');
  });

  it.each<[string, unknown, number | undefined]>([
    ['a disc number', 2, 2],
    ['the first disc', 1, 1],
    ['disc 0', 0, undefined],
    ['a negative disc', -1, undefined],
    ['a fraction', 1.5, undefined],
    ['a numeral in a string', '2', undefined],
    ['null', null, undefined],
    ['no disc number', undefined, undefined],
  ])('keeps %s on songs only as a positive integer', async (_name, sent, kept) => {
    const withDisc = { ...song('s1'), discNumber: sent };
    fake.handle((method) =>
      method === 'getAlbum' ? { album: { id: 'a', name: 'N', song: [withDisc] } } : { searchResult3: { song: [withDisc] } },
    );
    const expected = kept === undefined ? song('s1') : { ...song('s1'), discNumber: kept };
    expect((await client.getAlbum('a')).song).toStrictEqual([expected]);
    expect((await client.search('s')).song).toStrictEqual([expected]);
  });

  it('pages through all albums 500 at a time up to the limit', async () => {
    const albums = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `a${i}`, name: `A${i}` }));
    for (const [total, limit, offsets, count] of [
      [1200, 1000, ['0', '500'], 1000],
      [30, 1000, ['0'], 30],
      [1000, 1000, ['0', '500'], 1000],
      [1200, 100000, ['0', '500', '1000'], 1200],
    ] as const) {
      fake.requests.length = 0;
      const all = albums(total);
      fake.handle((_m, q) => ({ albumList2: { album: all.slice(Number(q.get('offset')), Number(q.get('offset')) + Number(q.get('size'))) } }));
      const got = await client.getAllAlbums('alphabeticalByName', {}, limit);
      expect(got.map((a) => a.id)).toEqual(all.slice(0, count).map((a) => a.id));
      expect(fake.calls('getAlbumList2').map((q) => [q.get('offset'), q.get('size'), q.get('type')])).toEqual(
        offsets.map((o) => [o, '500', 'alphabeticalByName']),
      );
    }
  });
});

describe('media URLs', () => {
  it('builds stream and cover URLs without f=json', () => {
    const stream = new URL(client.getStreamUrl('x y'));
    expect(stream.pathname).toBe('/rest/stream');
    expect(paramsAfterAuth(stream)).toBe('id=x%20y');
    expect(paramsAfterAuth(new URL(client.getStreamUrl('x', true)))).toBe('id=x&format=flac');
    const cover = new URL(client.getCoverUrl('al/1', 600)!);
    expect(cover.pathname).toBe('/rest/getCoverArt');
    expect(paramsAfterAuth(cover)).toBe('id=al%2F1&size=600');
    checkAuth(cover.searchParams);
  });

  it("routes covers through the guest queue server's cache when its address is known", () => {
    const cached = new MusicServerClient(client.config, { queueBase: () => 'http://127.0.0.1:4100/' });
    expect(cached.getCoverUrl('al/1')).toBe('http://127.0.0.1:4100/art/nd/al%2F1?size=300');
    expect(cached.getCoverUrl('')).toBeNull();
    expect(client.getCoverUrl('')).toBeNull();
    expect(fake.requests).toHaveLength(0);
  });
});

describe('failures', () => {
  it.each([
    ['a failed status with code and message', failed(40, 'Wrong username or password'), ServerError, 40, 'Wrong username or password'],
    ['a failed status without an error', failed(undefined, undefined), ServerError, -1, 'Unknown error'],
    ['an HTTP error', new Raw(503, 'busy'), ServerError, 503, 'Server responded 503'],
    ['a body that is not JSON', new Raw(200, '<html>login</html>'), Error, undefined, 'Malformed response'],
    ['JSON without the envelope', new Raw(200, '{"error":"x"}'), Error, undefined, 'Malformed response'],
    ['an envelope that is not an object', new Raw(200, '{"subsonic-response":[1]}'), Error, undefined, 'Malformed response'],
  ])('%s', async (_name, answer, type, code, message) => {
    fake.handle(() => answer);
    const err = await client.getAlbumList('newest').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(type);
    expect(err).toMatchObject({ message });
    expect((err as ServerError).code).toBe(code);
  });

  it('fails every request of a client without a server, without any request', async () => {
    const none = new MusicServerClient({ url: '', username: '', password: '' }, noQueue);
    await expect(none.getArtists()).rejects.toEqual(
      new ServerError(-1, 'getArtists is not implemented for this client (no server URL configured)'),
    );
    await expect(none.getArtists()).rejects.toMatchObject({ code: -1 });
    expect(none.getCoverUrl('')).toBeNull();
    expect(fake.requests).toHaveLength(0);
  });

  it('times out after 15 s without an answer', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      fake.handle(() => new Raw(200, '{}', 60_000));
      let settled = false;
      const pending = client.ping().catch((e: unknown) => e).finally(() => (settled = true));
      while (fake.requests.length === 0) await new Promise((r) => setImmediate(r));
      await vi.advanceTimersByTimeAsync(14_999);
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      const err = await pending;
      expect(err).toBeInstanceOf(TimeoutError);
      expect(err).toMatchObject({ timeoutMs: 15_000 });
    } finally {
      vi.useRealTimers();
    }
  });

  it('never fails for artist info', async () => {
    fake.handle(() => failed(70, 'not found'));
    await expect(client.getArtistInfo('x')).resolves.toBeNull();
  });
});

describe('lyrics', () => {
  it.each([
    ['structured lyrics', (m: string) => (m === 'getLyricsBySongId'
      ? { lyricsList: { structuredLyrics: [{ synced: true, line: [{ start: 500, value: 'la' }] }] } }
      : undefined), { synced: true, lines: [{ time: 500, text: 'la' }] }, ['getLyricsBySongId']],
    ['plain text after a server without the extension', (m: string) => (m === 'getLyrics'
      ? { lyrics: { artist: 'A', title: 'T', value: 'one\r\n\r\n[00:01]two' } }
      : failed(70, 'unknown method')), { synced: false, lines: [{ text: 'one' }, { text: '[00:01]two' }] },
      ['getLyricsBySongId', 'getLyrics']],
    ['no lyrics anywhere', (m: string) => (m === 'getLyrics' ? { lyrics: { value: '' } } : new Raw(404, '')), null,
      ['getLyricsBySongId', 'getLyrics']],
    ['both calls failing', () => new Raw(500, ''), null, ['getLyricsBySongId', 'getLyrics']],
    ['an extension reply without lyrics', () => ({ lyricsList: {} }), null, ['getLyricsBySongId']],
  ])('%s', async (_name, handler, expected, methods) => {
    fake.handle(handler);
    await expect(client.getLyrics({ id: 's1', artist: 'A & B', title: 'T?' })).resolves.toEqual(expected);
    expect(fake.requests.map((u) => u.pathname.slice(6))).toEqual(methods);
    if (methods.length === 2) expect(paramsAfterAuth(fake.requests[1])).toBe('artist=A%20%26%20B&title=T%3F&f=json');
  });
});
