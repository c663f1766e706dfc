// The library clients against the real local library server (serve mode, a generated
// music folder) and a fake music server on loopback.
//
// Requests go out with Node's fetch, which sends no Origin header. The local library
// server only vets an Origin when one is present (a web page always sends one for these
// requests), so header-less requests from this process pass, as they would from any local
// program; sending a loopback origin such as http://127.0.0.1 would pass as well.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { SubsonicAPI } from 'subsonic-api';
import { failed, libraryHandler, startFakeSubsonic, type FakeLibrary, type FakeSubsonic } from '../../ui/library/fake_subsonic';
import { LocalLibraryClient } from '../../ui/library/local_library_client';
import { MergedLibraryClient } from '../../ui/library/merged_library_client';
import { MusicServerClient, ServerError } from '../../ui/library/music_server_client';
import { sourceFailures } from '../../ui/library/source_failures';
import type { LocalLibrary } from '../../ui/library/types';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';

const FILLERS = 1203;
const serverLibrary: FakeLibrary = {
  albums: [
    ...Array.from({ length: FILLERS }, (_, i) => ({
      id: `nd-${i}`, name: `Filler ${String(i).padStart(4, '0')}`, artist: 'Session Band', artistId: 'nd-band',
    })),
    // The same albums as the folder's, spelt a little differently: the local copies win.
    { id: 'nd-one', name: ' ALBUM ONE', artist: 'artist a ', artistId: 'nd-a' },
    { id: 'nd-two', name: 'Album Two', artist: 'Artist A', artistId: 'nd-a' },
    // Same name, other artist: not a duplicate.
    { id: 'nd-other', name: 'Album One', artist: 'Someone Else', artistId: 'nd-else' },
    { id: 'nd-only', name: 'Server Only Album', artist: 'Artist A', artistId: 'nd-a' },
  ],
  artists: [{ id: 'nd-a', name: 'ARTIST A' }, { id: 'nd-band', name: 'Session Band' }, { id: 'nd-else', name: 'Someone Else' }],
  genres: [{ value: 'Rock', songCount: 100, albumCount: 10 }],
};

let dir: string;
let host: RunningHost;
let fake: FakeSubsonic;
let localBase: string;
let queueBase: string;
let library: LocalLibrary;
let client: MergedLibraryClient;

const navClient = () => new MusicServerClient({ url: fake.url, username: 'dj', password: 'secret' }, { queueBase: () => '' });

beforeAll(async () => {
  dir = tempDir('vx-library-');
  const folder = path.join(dir, 'music');
  execFileSync(path.join(repoRoot, 'scripts', 'make-corpus'), [folder]);
  [host, fake] = await Promise.all([startServeMode(), startFakeSubsonic(libraryHandler(serverLibrary))]);
  localBase = /local library server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())![1];
  queueBase = /guest queue server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())![1];

  const local = new LocalLibraryClient({ pageBase: () => localBase });
  await expect(local.ping()).resolves.toBe(true);
  await local.scan(folder);
  await vi.waitFor(
    async () => {
      library = await local.getLibrary();
      if (library.scanning) throw new Error('still scanning');
    },
    { timeout: 30_000, interval: 100 },
  );
  expect(library.error).toBeNull();
  expect(library.albums.length).toBeGreaterThan(2);

  client = new MergedLibraryClient(navClient(), { queueBase: () => queueBase });
  client.attachLocal(localBase, library);
});

afterAll(async () => {
  await fake?.close();
  await host?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const localAlbum = (name: string) => library.albums.find((a) => a.name === name && a.artist === 'Artist A')!;

describe('merged library over the real local library server', () => {
  it('lists duplicated albums once as the local copy, across more than 500 server albums', async () => {
    const all = await client.getAllAlbums('alphabeticalByName', {}, 100_000);
    expect(all).toHaveLength(FILLERS + 4 + library.albums.length - 2);
    expect(fake.calls('getAlbumList2').map((q) => q.get('offset'))).toEqual(['0', '500', '1000']);
    const named = (name: string) => all.filter((a) => a.name.trim().toLowerCase() === name).map((a) => `${a.id} ${a.source}`);
    expect(named('album one')).toEqual(expect.arrayContaining([`${localAlbum('Album One').id} local`, 'nd-other navidrome']));
    expect(named('album one')).toHaveLength(2);
    expect(named('album two')).toEqual([`${localAlbum('Album Two').id} local`]);
    expect(all.filter((a) => a.source === 'local')).toHaveLength(library.albums.length);
    await expect(client.getAllAlbums('alphabeticalByName')).resolves.toHaveLength(1000);

    const artists = await client.getArtists();
    expect(artists.filter((a) => a.name.toLowerCase() === 'artist a').map((a) => a.source)).toEqual(['local']);
    const localRock = (await client.local!.getGenres()).find((g) => g.name === 'rock')!;
    expect((await client.getGenres()).find((g) => g.name.toLowerCase() === 'rock')).toMatchObject({
      songCount: 100 + localRock.songCount,
      albumCount: 10 + localRock.albumCount,
    });
  });

  it("serves a local album's songs, stream, cover, lyrics and stars from the local source", async () => {
    const albumOne = localAlbum('Album One');
    expect(client.isLocal(albumOne.id)).toBe(true);
    const album = await client.getAlbum(albumOne.id);
    expect(album.source).toBe('local');
    expect(album.song!.map((s) => [s.title, s.source, s.localId === s.id])).toEqual([
      ['First', 'local', true], ['Second', 'local', true], ['Untracked', 'local', true],
    ]);

    const [first, second] = album.song!;
    const stream = await fetch(client.getStreamUrl(first.id), { headers: { Range: 'bytes=0-3' } });
    expect([stream.status, stream.headers.get('content-type'), (await stream.arrayBuffer()).byteLength]).toEqual([206, 'audio/mpeg', 4]);
    const coverUrl = client.getCoverUrl(album.coverArt!)!;
    expect(coverUrl).toBe(`${queueBase}/art/local/${albumOne.id}`);
    const cover = await fetch(coverUrl);
    expect([cover.status, cover.headers.get('content-type')]).toEqual([200, 'image/jpeg']);

    const lyrics = await client.getLyrics(second);
    expect(lyrics?.synced).toBe(true);
    expect(lyrics?.lines.length).toBeGreaterThan(0);
    expect(lyrics?.lines.every((l) => typeof l.time === 'number')).toBe(true);

    await client.star({ id: first.id });
    expect((await client.getStarred()).song.map((s) => [s.id, s.source])).toEqual([[first.id, 'local']]);
    await client.unstar({ id: first.id });
    expect(fake.calls('star')).toHaveLength(0);

    const artist = await client.getArtist(albumOne.artist_id);
    expect(artist.album.map((a) => `${a.name} ${a.source}`).sort()).toEqual([
      'Album One local', 'Album Two local', 'Server Only Album navidrome',
    ]);
  });

  it('keeps the local albums, and says the server failed, when the server answers status "failed"', async () => {
    fake.handle(() => failed(40, 'Wrong username or password'));
    try {
      const fresh = new MergedLibraryClient(navClient(), { queueBase: () => queueBase });
      fresh.attachLocal(localBase, library);
      const newest = await fresh.getAllAlbums('newest');
      expect(newest.map((a) => a.id).sort()).toEqual(library.albums.map((a) => a.id).sort());
      expect(sourceFailures(newest)).toEqual([{ source: 'navidrome', message: 'Wrong username or password' }]);
      await expect(fresh.ping()).rejects.toBeInstanceOf(ServerError);
      await expect(fresh.getAlbum(localAlbum('Album Two').id)).resolves.toMatchObject({ name: 'Album Two', source: 'local' });
    } finally {
      fake.handle(libraryHandler(serverLibrary));
    }
  });

  it('with the local library alone, every id is local', async () => {
    const alone = new MergedLibraryClient(null, { queueBase: () => '' });
    alone.attachLocal(localBase);
    const newest = await alone.getAlbumList('newest', 100, 0);
    expect(newest.map((a) => a.id).sort()).toEqual(library.albums.map((a) => a.id).sort());
    expect(newest.every((a) => a.source === 'local')).toBe(true);
    expect(alone.isLocal('not-seen-anywhere')).toBe(true);
    expect(alone.getCoverUrl(newest[0].id)).toMatch(new RegExp(`^${localBase}/rest/getCoverArt\\?`));
  });
});

describe('a third-party Subsonic app over the local view', () => {
  // subsonic-api calls "<method>.view", sends spaces as '+' and authenticates by token;
  // the local view answers it as any Subsonic server would.
  const app = () => new SubsonicAPI({ url: localBase, auth: { username: 'guest', password: 'any' } });

  it('browses, searches page by page, streams, shows covers and stars', async () => {
    const api = app();
    expect((await api.ping()).status).toBe('ok');

    const list = (await api.getAlbumList2({ type: 'alphabeticalByName', size: 500 })).albumList2.album ?? [];
    expect(list.map((a) => a.id).sort()).toEqual(library.albums.map((a) => a.id).sort());
    const second = (await api.getAlbumList2({ type: 'alphabeticalByName', size: 1, offset: 1 })).albumList2.album ?? [];
    expect(second.map((a) => a.id)).toEqual([list[1].id]);

    const albumOne = localAlbum('Album One');
    const album = (await api.getAlbum({ id: albumOne.id })).album;
    expect(album.song?.map((s) => s.title)).toEqual(['First', 'Second', 'Untracked']);

    // "artist a" goes out as artist+a.
    const all = (await api.search3({ query: 'artist a', songCount: 50, albumCount: 0 })).searchResult3;
    expect(all.song!.length).toBeGreaterThan(2);
    const page = (await api.search3({ query: 'artist a', songCount: 2, songOffset: 1, albumCount: 0 })).searchResult3;
    expect(page.song!.map((s) => s.id)).toEqual(all.song!.slice(1, 3).map((s) => s.id));

    const stream = await api.stream({ id: album.song![0].id });
    expect([stream.status, stream.headers.get('content-type')]).toEqual([200, 'audio/mpeg']);
    expect((await stream.arrayBuffer()).byteLength).toBeGreaterThan(0);
    const cover = await api.getCoverArt({ id: album.coverArt!, size: 300 });
    expect([cover.status, cover.headers.get('content-type')]).toEqual([200, 'image/jpeg']);

    expect((await api.star({ id: album.song![1].id })).status).toBe('ok');
    expect((await api.getStarred2()).starred2.song?.map((s) => s.id)).toEqual([album.song![1].id]);
    expect((await api.unstar({ id: album.song![1].id })).status).toBe('ok');
    expect((await api.getStarred2()).starred2.song ?? []).toEqual([]);
  });

  it('gets failures in the envelope, with the status a player needs', async () => {
    const api = app();
    expect(await api.getAlbum({ id: 'FFFFFFFFFFFFFFFF' })).toMatchObject({ status: 'failed', error: { code: 70 } });
    expect(await api.getSong({ id: '' })).toMatchObject({ status: 'failed', error: { code: 70 } });
    const missing = await api.stream({ id: 'FFFFFFFFFFFFFFFF' });
    expect(missing.status).toBe(404);
    expect((await missing.json())['subsonic-response']).toMatchObject({ status: 'failed', error: { code: 70 } });
  });
});
