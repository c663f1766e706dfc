import { beforeEach, describe, expect, it } from 'vitest';
import type { Song } from '../library/types';
import { deletePlaylist, listPlaylists, loadPlaylist, savePlaylist, saveTarget, type PlaylistClient } from './playlist_store';

const song = (id: string, source?: 'local' | 'navidrome', duration = 60): Song => ({ id, title: id, artist: 'A', album: 'B', source, duration });

function server(opts: { failList?: boolean } = {}): PlaylistClient & { created: [string, string[]][]; deleted: string[] } {
  const created: [string, string[]][] = [];
  const deleted: string[] = [];
  return {
    hasNav: true,
    created,
    deleted,
    getPlaylists: async () => {
      if (opts.failList) throw new Error('down');
      return [{ id: 'p1', name: 'Server One', songCount: 2 }];
    },
    getPlaylist: async () => [song('s1'), song('s2')],
    createPlaylist: async (name, ids) => {
      created.push([name, ids]);
      return 'new';
    },
    deletePlaylist: async (id) => {
      deleted.push(id);
    },
  };
}

beforeEach(() => localStorage.clear());

describe('saved playlists', () => {
  it.each([
    ['no client', null, [song('a')], 'device'],
    ['no server', { hasNav: false }, [song('a')], 'device'],
    ['all server songs', { hasNav: true }, [song('a', 'navidrome'), song('b')], 'server'],
    ['one local song among them', { hasNav: true }, [song('a', 'navidrome'), song('l', 'local')], 'device'],
  ] as const)('save target with %s: %s', (_, client, songs, target) => expect(saveTarget(client, songs)).toBe(target));

  it('saves a queue with a local song to the device, newest first, and lists, loads and deletes it', async () => {
    const c = server();
    await savePlaylist(c, 'Older', [song('x', 'local')]);
    await savePlaylist(c, 'Mixed', [song('s', 'navidrome', 100), song('l', 'local', 20)]);
    expect(c.created).toEqual([]);
    const listed = await listPlaylists(c);
    expect(listed.map((p) => [p.name, p.source, p.songCount, p.duration])).toEqual([
      ['Mixed', 'device', 2, 120],
      ['Older', 'device', 1, 60],
      ['Server One', 'server', 2, undefined],
    ]);
    expect((await loadPlaylist(c, listed[0])).map((s) => [s.id, s.source])).toEqual([['s', 'navidrome'], ['l', 'local']]);
    await deletePlaylist(c, listed[0]);
    expect((await listPlaylists(c)).map((p) => p.name)).toEqual(['Older', 'Server One']);
  });

  it('saves server songs to the server, and lists the device playlists when the server fails', async () => {
    const c = server({ failList: true });
    await savePlaylist(c, 'Server Mix', [song('a', 'navidrome'), song('b')]);
    expect(c.created).toEqual([['Server Mix', ['a', 'b']]]);
    await savePlaylist(c, 'Here', [song('l', 'local')]);
    expect((await listPlaylists(c)).map((p) => p.name)).toEqual(['Here']);
  });

  it('reads an unreadable store as empty', async () => {
    localStorage.setItem('vx:playlists', '{"not": "a list"}');
    expect(await listPlaylists(null)).toEqual([]);
  });
});
