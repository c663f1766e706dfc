// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { failed, libraryHandler, ok, Raw, startFakeSubsonic, type FakeLibrary, type FakeSubsonic } from './fake_subsonic';
import { MERGE_CACHE_TTL, MergedLibraryClient, norm, type LocalIdLists } from './merged_library_client';
import { sourceFailures } from './source_failures';
import type { Album, Song } from './types';
import { MusicServerClient, ServerError } from './music_server_client';

const song = (id: string, albumId: string, genre?: string) => ({ id, title: `T${id}`, artist: 'x', album: 'y', albumId, genre });

const NAV: FakeLibrary = {
  albums: [
    { id: 'n1', name: 'Gold', artist: 'ABBA', artistId: 'na1', created: '2021-01-01T00:00:00Z' },
    { id: 'n2', name: 'arrival', artist: 'ABBA', artistId: 'na1', created: '2023-01-01T00:00:00Z' },
    { id: 'n3', name: 'Zebra', sortName: 'A Zebra', artist: 'Zed', artistId: 'na2', created: '2022-01-01T00:00:00Z' },
  ],
  artists: [{ id: 'na1', name: 'ABBA' }, { id: 'na2', name: 'Zed' }],
  songs: [song('ns1', 'n1', 'Pop')],
  genres: [{ name: 'Pop', value: 'pop', songCount: 10, albumCount: 2 }, { value: 'rock', songCount: 1, albumCount: 1 }],
  starred: { song: [song('ns1', 'n1')], album: [{ id: 'n1', name: 'Gold', artist: 'ABBA' }], artist: [{ id: 'na1', name: 'ABBA' }] },
};
const LOCAL: FakeLibrary = {
  albums: [
    { id: 'l1', name: 'gold ', artist: ' abba ', artistId: 'la1', created: '2026-08-14T00:00:00Z' },
    { id: 'l2', name: 'Brel', artist: 'Jacques', artistId: 'la2', created: '2026-08-14T00:00:01Z' },
  ],
  artists: [{ id: 'la1', name: ' abba' }, { id: 'la2', name: 'Jacques' }],
  songs: [song('ls1', 'l1', 'pop')],
  genres: [{ value: 'pop', songCount: 3, albumCount: 1 }, { value: 'jazz', songCount: 5, albumCount: 1 }],
  starred: { song: [song('ls1', 'l1')], album: [{ id: 'l1', name: 'Gold ', artist: 'ABBA' }], artist: [{ id: 'la1', name: ' abba' }] },
};

// The local library's answer as the session reads it: only the ids matter here.
const LOCAL_LISTS = { songs: LOCAL.songs, albums: LOCAL.albums, artists: LOCAL.artists } as unknown as LocalIdLists;

let nav: FakeSubsonic;
let local: FakeSubsonic;
let client: MergedLibraryClient;
const QUEUE = 'http://127.0.0.1:4100';

const navClient = () => new MusicServerClient({ url: nav.url, username: 'u', password: 'p' }, { queueBase: () => '' });
async function merged(opts: { withNav?: boolean; withLocal?: boolean; queue?: string } = {}) {
  const c = new MergedLibraryClient(opts.withNav === false ? null : navClient(), { queueBase: () => opts.queue ?? '' });
  if (opts.withLocal !== false) c.attachLocal(local.url, LOCAL_LISTS);
  nav.requests.length = 0;
  local.requests.length = 0;
  return c;
}

beforeAll(async () => {
  [nav, local] = await Promise.all([startFakeSubsonic(), startFakeSubsonic()]);
});
afterAll(() => Promise.all([nav.close(), local.close()]));
beforeEach(async () => {
  nav.handle(libraryHandler(NAV));
  local.handle(libraryHandler(LOCAL));
  client = await merged();
});

const summary = (items: { id: string; source?: string }[]) => items.map((i) => `${i.id}:${i.source}`);

describe('names compared across sources', () => {
  it.each([
    ['Björk', ' bjork'],
    ['ÉLODIE BLANC', 'elodie blanc '],
    ['Maré Alta', 'mare alta'],
    ['Ørsted Æther', 'orsted aether'],
    ['Straße', 'strasse'],
    ['Café', 'Cafe\u0301'],
  ])('%s and %s are one name', (a, b) => {
    expect(norm(a)).toBe(norm(b));
  });

  it('keeps different names apart', () => {
    expect(norm('Marie')).not.toBe(norm('Maré'));
  });
});

describe('local ids', () => {
  it('learns every local album, artist and song id from the library already read, asking nothing more', async () => {
    const c = new MergedLibraryClient(navClient(), { queueBase: () => '' });
    local.requests.length = 0;
    c.attachLocal(`${local.url}/`, LOCAL_LISTS);
    expect([...c.localIds].sort()).toEqual(['l1', 'l2', 'la1', 'la2', 'ls1']);
    expect(local.requests).toEqual([]);
    expect(c.config).toMatchObject({ url: nav.url, username: 'u' });
    expect(c.local?.config.username).toBe('local');
    // A later scan's library replaces the ids; without one they stay unknown.
    c.setLocalIds({ songs: [], albums: [{ id: 'l7' }], artists: undefined } as unknown as LocalIdLists);
    expect([...c.localIds]).toEqual(['l7']);
    const unknown = new MergedLibraryClient(navClient(), { queueBase: () => '' });
    unknown.attachLocal(local.url, null);
    expect(unknown.isLocal('l1')).toBe(false);
  });

  it.each([
    ['both: a known local id', {}, 'l1', true],
    ['both: an unknown id goes to the server', {}, 'l9', false],
    ['both: an empty id', {}, '', false],
    ['local only: any id', { withNav: false }, 'never-seen', true],
    ['local only: an empty id', { withNav: false }, '', false],
    ['server only', { withLocal: false }, 'l1', false],
  ])('isLocal, %s', async (_name, opts, id, expected) => {
    expect((await merged(opts)).isLocal(id)).toBe(expected);
  });
});

describe('album lists', () => {
  it('lists an album on both sources once, as the local copy, ordered by sort key', async () => {
    const all = await client.getAlbumList('alphabeticalByName', 100, 0);
    expect(summary(all)).toEqual(['n3:navidrome', 'n2:navidrome', 'l2:local', 'l1:local']);
    expect(summary(await client.getAlbumList('alphabeticalByName', 2, 1))).toEqual(['n2:navidrome', 'l2:local']);
    expect(summary(await client.getAllAlbums('newest', {}, 3))).toEqual(['l2:local', 'l1:local', 'n2:navidrome']);
    const random = await client.getAlbumList('random', 10, 0);
    expect(summary(random).sort()).toEqual(summary(all).sort());
    // Both sources are asked for everything, page by page; a random list shuffles the whole
    // alphabetical one, so its pages never overlap.
    expect(nav.calls('getAlbumList2').map((q) => [q.get('type'), q.get('size')])).toEqual([
      ['alphabeticalByName', '500'],
      ['newest', '500'],
    ]);
    expect(local.calls('getAlbumList2').map((q) => q.get('type'))).not.toContain('random');
  });

  it('answers from one source alone, tagged', async () => {
    const localOnly = await merged({ withNav: false });
    expect(summary(await localOnly.getAlbumList('newest', 1, 1))).toEqual(['l2:local']);
    expect(local.calls('getAlbumList2').map((q) => [q.get('size'), q.get('offset')])).toEqual([['1', '1']]);
    const navOnly = await merged({ withLocal: false });
    expect(summary(await navOnly.getAllAlbums('newest'))).toEqual(['n1:navidrome', 'n2:navidrome', 'n3:navidrome']);
  });

  it('reuses a merged list for 30 s per type and parameters', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      const asked = () => [nav.calls('getAlbumList2').length, local.calls('getAlbumList2').length];
      await client.getAlbumList('byGenre', 10, 0, { genre: 'Pop' });
      await client.getAllAlbums('byGenre', { genre: 'Pop' });
      expect(asked()).toEqual([1, 1]);
      await client.getAlbumList('byGenre', 10, 0, { genre: 'Rock' });
      expect(asked()).toEqual([2, 2]);
      vi.advanceTimersByTime(MERGE_CACHE_TTL - 1);
      await client.getAlbumList('byGenre', 10, 0, { genre: 'Pop' });
      expect(asked()).toEqual([2, 2]);
      vi.advanceTimersByTime(1);
      await client.getAlbumList('byGenre', 10, 0, { genre: 'Pop' });
      expect(asked()).toEqual([3, 3]);
      client.setLocalIds(LOCAL_LISTS);
      await client.getAlbumList('byGenre', 10, 0, { genre: 'Pop' });
      expect(asked()).toEqual([4, 4]);

      // A slow build: the 30 s count from when it is done, not from when it started.
      const slow = client.getAlbumList('byGenre', 10, 0, { genre: 'Jazz' });
      vi.advanceTimersByTime(20_000);
      await slow;
      vi.advanceTimersByTime(MERGE_CACHE_TTL - 1);
      await client.getAlbumList('byGenre', 10, 0, { genre: 'Jazz' });
      expect(asked()).toEqual([5, 5]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('cancelling', () => {
  /** 1,500 albums in pages of 500, each page answered after a pause. */
  const paged = (lib: FakeLibrary) => (m: string, q: URLSearchParams) => {
    if (m !== 'getAlbumList2') return libraryHandler(lib)(m, q);
    const offset = Number(q.get('offset'));
    const albums = Array.from({ length: Math.max(0, Math.min(500, 1500 - offset)) }, (_, i) => ({ id: `p${offset + i}`, name: `P${offset + i}` }));
    return new Raw(200, ok({ albumList2: { album: albums } }).body, 60);
  };
  const arrived = (n: number) => vi.waitUntil(() => nav.calls('getAlbumList2').length >= n, { timeout: 2000 });
  const quiet = () => new Promise((r) => setTimeout(r, 250));

  it('stops paging through the server when the caller leaves', async () => {
    nav.handle(paged(NAV));
    const navOnly = await merged({ withLocal: false });
    const leave = new AbortController();
    const all = navOnly.getAllAlbums('newest', {}, 100_000, { signal: leave.signal });
    await arrived(1);
    leave.abort(new Error('left the screen'));
    await expect(all).rejects.toThrow('left the screen');
    await quiet();
    expect(nav.calls('getAlbumList2')).toHaveLength(1);
  });

  it('keeps a shared merged build going for the callers still waiting, and drops it when all have left', async () => {
    nav.handle(paged(NAV));
    const leaving = new AbortController();
    const first = client.getAlbumList('newest', 5, 0, {}, { signal: leaving.signal });
    const second = client.getAlbumList('newest', 5, 0);
    await arrived(1);
    leaving.abort(new Error('gone'));
    await expect(first).rejects.toThrow('gone');
    expect(await second).toHaveLength(5);
    expect(nav.calls('getAlbumList2')).toHaveLength(4);

    const alone = new AbortController();
    const third = client.getAlbumList('frequent', 5, 0, {}, { signal: alone.signal });
    await arrived(5);
    alone.abort(new Error('gone'));
    await expect(third).rejects.toThrow('gone');
    await quiet();
    expect(nav.calls('getAlbumList2')).toHaveLength(5);
    // Nothing half-built is kept: the next caller starts over.
    await client.getAlbumList('frequent', 5, 0);
    expect(nav.calls('getAlbumList2')).toHaveLength(9);
  });
});

describe('joining the sources', () => {
  it('joins artists, genres, starred items, genre songs and search results', async () => {
    expect(summary(await client.getArtists())).toEqual(['la1:local', 'la2:local', 'na2:navidrome']);
    expect(await client.getGenres()).toEqual([
      { name: 'Pop', songCount: 13, albumCount: 3 },
      { name: 'jazz', songCount: 5, albumCount: 1 },
      { name: 'rock', songCount: 1, albumCount: 1 },
    ]);
    const starred = await client.getStarred();
    expect([summary(starred.song), summary(starred.album), summary(starred.artist)]).toEqual([
      ['ns1:navidrome', 'ls1:local'], ['l1:local'], ['na1:navidrome', 'la1:local'],
    ]);
    expect(starred.song[1].localId).toBe('ls1');
    // Each source is asked in its own spelling: the server's "Pop", the local "pop".
    const songs = await client.getAllSongsByGenre('pop');
    expect(songs.map((s) => [s.id, s.source, s.localId])).toEqual([['ns1', 'navidrome', undefined], ['ls1', 'local', 'ls1']]);
    const found = await client.search('gold', 5, 5, 5);
    expect([summary(found.album), found.artist]).toEqual([['l1:local'], []]);
    expect(nav.calls('search3')[0].toString()).toContain('query=gold&albumCount=5&songCount=5&artistCount=5');
    // "ABBA" on the server and " abba" here are one artist.
    expect(summary((await client.search('abba', 5, 5, 5)).artist)).toEqual(['la1:local']);
  });

  it("adds the other source's albums to an artist of the same name", async () => {
    const fromLocal = await client.getArtist('la1');
    expect(fromLocal.artist).toEqual({ id: 'la1', name: ' abba' });
    expect(summary(fromLocal.album)).toEqual(['l1:local', 'n2:navidrome']);
    const fromServer = await client.getArtist('na1');
    expect(summary(fromServer.album)).toEqual(['n1:navidrome', 'n2:navidrome']);
  });

  it('lists the albums an artist appears on from both sources, an album on both as the local copy', async () => {
    const guest = (id: string, albumId: string, artistId: string) => ({ ...song(id, albumId), artistId });
    nav.handle(libraryHandler({
      ...NAV,
      albums: [...NAV.albums!, { id: 'n5', name: 'Hits', artist: 'Various', artistId: 'nv' }],
      songs: [guest('ns5', 'n5', 'na1')],
    }));
    local.handle(libraryHandler({
      ...LOCAL,
      albums: [...LOCAL.albums!, { id: 'l5', name: 'hits', artist: 'various', artistId: 'lv' }, { id: 'l6', name: 'Summer', artist: 'Various', artistId: 'lv' }],
      songs: [guest('ls5', 'l5', 'la1'), guest('ls6', 'l6', 'la1')],
    }));
    for (const id of ['la1', 'na1']) expect(summary((await client.getArtist(id)).appearsOn!)).toEqual(['l5:local', 'l6:local']);
    expect(summary((await client.getArtist('la1')).album)).toEqual(['l1:local', 'n2:navidrome']);
    expect(summary((await (await merged({ withNav: false })).getArtist('la1')).appearsOn!)).toEqual(['l5:local', 'l6:local']);
    expect(summary((await (await merged({ withLocal: false })).getArtist('na1')).appearsOn!)).toEqual(['n5:navidrome']);
    // Without the local half the server's own answer stands.
    local.handle(() => failed(0, 'local down'));
    expect(summary((await client.getArtist('na1')).appearsOn!)).toEqual(['n5:navidrome']);
  });

  it('tags albums and songs by the source that owns the id', async () => {
    const album = await client.getAlbum('l1');
    expect([album.source, album.song!.map((s) => [s.id, s.source, s.localId])]).toEqual(['local', [['ls1', 'local', 'ls1']]]);
    const remote = await client.getAlbum('n1');
    expect([remote.source, summary(remote.song!)]).toEqual(['navidrome', ['ns1:navidrome']]);
  });
});

describe('genres by name', () => {
  type G = [name: string, songs: number, albums?: number];
  const genres = (list: G[]) => list.map(([value, songCount, albumCount = 1]) => ({ value, songCount, albumCount }));

  it.each<[string, G[], G[], G[]]>([
    ['case apart', [['Rock', 4]], [['rock', 1]], [['Rock', 5, 2]]],
    ['blanks around the name', [['pop ', 2]], [[' pop', 3]], [['pop ', 5, 2]]],
    ['marks', [['Électro', 1]], [['electro', 1]], [['Électro', 2, 2]]],
    ['the local spelling when the server has none', [], [['Jazz', 2], ['jazz ', 1]], [['Jazz', 3, 2]]],
    ['different names stay apart', [['Soul', 1]], [['Soul Jazz', 1]], [['Soul', 1], ['Soul Jazz', 1]]],
    ['most songs first, ties in the order seen', [['b', 1], ['a', 2]], [['c', 1], ['A', 1], ['d', 3]], [['a', 3, 2], ['d', 3], ['b', 1], ['c', 1]]],
  ])('joins one genre on both sources: %s', async (_name, server, here, expected) => {
    nav.handle(libraryHandler({ genres: genres(server) }));
    local.handle(libraryHandler({ genres: genres(here) }));
    expect(await client.getGenres()).toEqual(expected.map(([name, songCount, albumCount = 1]) => ({ name, songCount, albumCount })));
  });

  const onBoth = () => {
    nav.handle(libraryHandler({ genres: genres([['pop ', 1]]), albums: [{ id: 'n9', name: 'Nine', artist: 'N', genre: 'pop ' }], songs: [song('ns9', 'n9', 'pop ')] }));
    local.handle(libraryHandler({ genres: genres([['pop', 1]]), albums: [{ id: 'l9', name: 'Lone', artist: 'L', genre: 'pop' }], songs: [song('ls9', 'l9', 'pop')] }));
  };
  const asked = (source: FakeSubsonic, method: string) => source.calls(method).map((q) => q.get('genre'));

  it("asks each source for a merged genre's songs and albums in its own spelling", async () => {
    onBoth();
    const [merged] = await client.getGenres();
    expect(merged.name).toBe('pop ');
    expect(summary(await client.getAllSongsByGenre(merged.name))).toEqual(['ns9:navidrome', 'ls9:local']);
    expect(summary(await client.getAllAlbums('byGenre', { genre: merged.name }))).toEqual(['l9:local', 'n9:navidrome']);
    expect([asked(nav, 'getSongsByGenre'), asked(local, 'getSongsByGenre')]).toEqual([['pop '], ['pop']]);
    expect([asked(nav, 'getAlbumList2'), asked(local, 'getAlbumList2')]).toEqual([['pop '], ['pop']]);
    // The genre lists already read say how; nothing is asked again.
    expect([nav.calls('getGenres').length, local.calls('getGenres').length]).toEqual([1, 1]);
  });

  it('learns the spellings when a genre is opened before any genre list', async () => {
    onBoth();
    expect(summary(await client.getAllSongsByGenre('POP'))).toEqual(['ns9:navidrome', 'ls9:local']);
    expect([asked(nav, 'getSongsByGenre'), asked(local, 'getSongsByGenre')]).toEqual([['pop '], ['pop']]);
    // A new scan may spell its genres anew.
    client.setLocalIds(LOCAL_LISTS);
    local.handle(libraryHandler({ genres: genres([['Pop', 1]]), songs: [song('ls9', 'l9', 'Pop')] }));
    expect(summary(await client.getAllSongsByGenre('POP'))).toEqual(['ns9:navidrome', 'ls9:local']);
    expect(asked(local, 'getSongsByGenre')).toEqual(['pop', 'Pop']);
  });

  it("passes a single source's own name through as it is", async () => {
    onBoth();
    const navOnly = await merged({ withLocal: false });
    expect(summary(await navOnly.getAllSongsByGenre('pop '))).toEqual(['ns9:navidrome']);
    expect(nav.calls('getGenres')).toEqual([]);
  });
});

describe('failures', () => {
  it('lets a failing local source contribute nothing, except for its own album or artist', async () => {
    local.handle(() => failed(0, 'local down'));
    expect(summary(await client.getAlbumList('alphabeticalByName'))).toEqual(['n3:navidrome', 'n2:navidrome', 'n1:navidrome']);
    expect(summary(await client.getArtists())).toEqual(['na1:navidrome', 'na2:navidrome']);
    expect(summary((await client.search('')).album)).toEqual(['n1:navidrome', 'n2:navidrome', 'n3:navidrome']);
    expect((await client.getGenres()).map((g) => g.name)).toEqual(['Pop', 'rock']);
    expect(summary(await client.getArtist('na1').then((a) => a.album))).toEqual(['n1:navidrome', 'n2:navidrome']);
    await expect(client.getAlbum('l1')).rejects.toThrow('local down');
    await expect(client.getArtist('la1')).rejects.toThrow('local down');
    await expect(client.getArtistInfo('la1')).resolves.toBeNull();
    expect(sourceFailures(await client.getArtists())).toEqual([{ source: 'local', message: 'local down' }]);
    const localOnly = await merged({ withNav: false });
    await expect(localOnly.getAlbumList('newest')).resolves.toEqual([]);
  });

  const SERVER_DOWN = { source: 'navidrome', message: 'Wrong username or password' };
  const withBio = (lib: FakeLibrary, who: string) => (m: string, q: URLSearchParams) =>
    m === 'getArtistInfo2' ? { artistInfo2: { biography: `${who} ${q.get('id')}` } } : libraryHandler(lib)(m, q);

  it.each<[string, (c: MergedLibraryClient) => Promise<object>, (answer: never) => unknown, unknown]>([
    ['newest albums', (c) => c.getAlbumList('newest'), summary, ['l2:local', 'l1:local']],
    ['all albums', (c) => c.getAllAlbums('alphabeticalByName'), summary, ['l2:local', 'l1:local']],
    ['artists', (c) => c.getArtists(), summary, ['la1:local', 'la2:local']],
    ['genres', (c) => c.getGenres(), (g: { name: string }[]) => g.map((x) => x.name), ['jazz', 'pop']],
    ['songs of a genre', (c) => c.getAllSongsByGenre('pop'), summary, ['ls1:local']],
    ['starred songs', (c) => c.getStarred(), (s: { song: Song[] }) => summary(s.song), ['ls1:local']],
    ['search', (c) => c.search('', 5, 5, 5), (r: { album: Album[]; song: Song[] }) => summary([...r.album, ...r.song]),
      ['l1:local', 'l2:local', 'ls1:local']],
    ["a local artist's page", (c) => c.getArtist('la1'), (a: { album: Album[] }) => summary(a.album), ['l1:local']],
  ])('keeps the local half of %s when the server fails, and says so', async (_, call, view, expected) => {
    nav.handle(() => failed(40, 'Wrong username or password'));
    const answer = await call(client);
    expect(view(answer as never)).toEqual(expected);
    expect(sourceFailures(answer)).toEqual([SERVER_DOWN]);
  });

  it("gives a local artist its own biography when the server's cannot be had", async () => {
    nav.handle(() => failed(40, 'Wrong username or password'));
    local.handle(withBio(LOCAL, 'local'));
    await expect(client.getArtistInfo('la1')).resolves.toEqual({ biography: 'local la1' });
  });

  it('passes server failures on when nothing local stands in', async () => {
    nav.handle(() => failed(40, 'Wrong username or password'));
    const navOnly = await merged({ withLocal: false });
    for (const call of [() => navOnly.getAlbumList('newest'), () => navOnly.getArtists(), () => navOnly.search('a'), () => navOnly.getStarred()]) {
      await expect(call()).rejects.toEqual(new ServerError(40, 'Wrong username or password'));
    }
    local.handle(() => failed(0, 'local down'));
    await expect(client.getArtists()).rejects.toEqual(new ServerError(40, 'Wrong username or password'));
    await expect(client.getAlbumList('newest')).rejects.toEqual(new ServerError(40, 'Wrong username or password'));
  });

  it('asks the server again after an answer without it', async () => {
    nav.handle(() => failed(40, 'Wrong username or password'));
    await client.getAlbumList('newest');
    nav.handle(libraryHandler(NAV));
    const answer = await client.getAlbumList('newest');
    expect(summary(answer)).toEqual(['l2:local', 'l1:local', 'n2:navidrome', 'n3:navidrome']);
    expect(sourceFailures(answer)).toEqual([]);
  });

  it('names what is missing when a source is absent', async () => {
    const navOnly = await merged({ withLocal: false });
    const localOnly = await merged({ withNav: false });
    const neither = new MergedLibraryClient(null, { queueBase: () => '' });
    await expect(neither.ping()).rejects.toThrow('No library source configured');
    await expect(neither.getAlbum('a')).rejects.toThrow('Unknown album a');
    await expect(neither.getArtist('b')).rejects.toThrow('Unknown artist b');
    await expect(localOnly.createPlaylist('Mix', ['l1'])).rejects.toThrow('No server connected');
    await expect(localOnly.deletePlaylist('p')).rejects.toThrow('No server connected');
    await expect(localOnly.getPlaylists()).resolves.toEqual([]);
    await expect(localOnly.getRandomSongs()).resolves.toEqual([]);
    await expect(navOnly.getMusicVideos()).resolves.toEqual([]);
    expect([navOnly.getVideoStreamUrl('v'), neither.getStreamUrl('s'), neither.getCoverUrl('s')]).toEqual(['', '', null]);
    await expect(localOnly.ping()).resolves.toBeUndefined();
    expect(local.calls('ping')).toHaveLength(1);
  });
});

describe('routing by id', () => {
  it('stars local ids on the local source only and the rest on the server', async () => {
    await client.star({ id: 'ls1' });
    await client.unstar({ albumId: 'n1' });
    await client.star({ artistId: 'la1' });
    const query = (u: URL) => `${u.pathname} ${['id', 'albumId', 'artistId'].filter((k) => u.searchParams.has(k)).map((k) => `${k}=${u.searchParams.get(k)}`)}`;
    expect(local.requests.map(query)).toEqual(['/rest/star id=ls1', '/rest/star artistId=la1']);
    expect(nav.requests.map(query)).toEqual(['/rest/unstar albumId=n1']);
  });

  it('scrobbles server songs only', async () => {
    await client.scrobble('ls1');
    await client.scrobble('ns1', false);
    expect(local.requests).toHaveLength(0);
    expect(nav.calls('scrobble').map((q) => [q.get('id'), q.get('submission')])).toEqual([['ns1', 'false']]);
  });

  it('builds cover and stream URLs on the owning source', async () => {
    const cached = await merged({ queue: `${QUEUE}/` });
    expect(cached.getCoverUrl('l1', 600)).toBe(`${QUEUE}/art/local/l1`);
    expect(client.getCoverUrl('l1', 600)).toMatch(new RegExp(`^${local.url}/rest/getCoverArt\\?.*&id=l1&size=600$`));
    expect(cached.getCoverUrl('n1')).toMatch(new RegExp(`^${nav.url}/rest/getCoverArt\\?.*&id=n1&size=300$`));
    expect(cached.getCoverUrl('')).toBeNull();
    expect(client.getStreamUrl('ls1', true)).toMatch(new RegExp(`^${local.url}/rest/stream\\?.*&id=ls1&format=flac$`));
    expect(client.getStreamUrl('ns1')).toMatch(new RegExp(`^${nav.url}/rest/stream\\?.*&id=ns1$`));
    expect(client.getVideoStreamUrl('v1')).toMatch(new RegExp(`^${local.url}/rest/stream\\?.*&id=v1$`));
  });

  it('asks the source of the song for lyrics', async () => {
    const lyrics = { lyricsList: { structuredLyrics: [{ synced: false, line: [{ value: 'hi' }] }] } };
    nav.handle(() => lyrics);
    local.handle(() => lyrics);
    await client.getLyrics({ ...song('ls1', 'l1'), source: 'local' });
    await client.getLyrics(song('zz', 'l1')); // unknown ids belong to the server
    await client.getLyrics({ ...song('l2', 'l2'), source: 'navidrome' }); // but a local id wins
    expect(local.calls('getLyricsBySongId').map((q) => q.get('id'))).toEqual(['ls1', 'l2']);
    expect(nav.calls('getLyricsBySongId').map((q) => q.get('id'))).toEqual(['zz']);
  });

  it("gives a local artist the server's biography of the same name, else its own", async () => {
    nav.handle((m, q) => (m === 'getArtistInfo2' ? { artistInfo2: { biography: `server ${q.get('id')}` } } : libraryHandler(NAV)(m, q)));
    local.handle((m, q) => (m === 'getArtistInfo2' ? { artistInfo2: { biography: `local ${q.get('id')}` } } : libraryHandler(LOCAL)(m, q)));
    await expect(client.getArtistInfo('la1')).resolves.toEqual({ biography: 'server na1' });
    await expect(client.getArtistInfo('la2')).resolves.toEqual({ biography: 'local la2' });
    await expect(client.getArtistInfo('na2')).resolves.toEqual({ biography: 'server na2' });
  });
});
