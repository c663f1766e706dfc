import { afterEach, describe, expect, it } from 'vitest';
import { storedPlayHistory, storedPlaylists, type PlayHistoryEntry } from '../foundation/settings';
import { followAliases, parseAliases } from './id_aliases';

const entry = (albumId: string, extra: Partial<PlayHistoryEntry> = {}): PlayHistoryEntry => ({
  albumId,
  album: 'Pub Classics',
  artist: 'Hank',
  coverArt: albumId,
  source: 'local',
  playCount: 1,
  lastPlayed: 10,
  ...extra,
});

afterEach(() => localStorage.clear());

describe('following regrouped ids', () => {
  it('reads only text-to-text pairs from the host answer', () => {
    const aliases = parseAliases({ albums: { a: 'b', c: 3, '': 'x', d: '' }, artists: ['no'] });
    expect([...aliases.albums]).toEqual([['a', 'b']]);
    expect(aliases.artists.size).toBe(0);
    expect(parseAliases(null).albums.size).toBe(0);
  });

  it('moves local play history to the new album, adding up plays of albums that became one', () => {
    storedPlayHistory.write({
      'local|hank-pub': entry('hank-pub', { artistId: 'hank ', playCount: 2, lastPlayed: 30 }),
      'local|dot-pub': entry('dot-pub', { playCount: 3, lastPlayed: 20, artist: 'Dot' }),
      'local|va-pub': entry('va-pub', { playCount: 1, lastPlayed: 5 }),
      'navidrome|hank-pub': entry('hank-pub', { source: 'navidrome' }),
      'local|other': entry('other', { coverArt: 'elsewhere' }),
    });
    followAliases({ albums: new Map([['hank-pub', 'va-pub'], ['dot-pub', 'va-pub']]), artists: new Map([['hank ', 'hank']]) });
    const history = storedPlayHistory.read();
    expect(Object.keys(history).sort()).toEqual(['local|other', 'local|va-pub', 'navidrome|hank-pub']);
    expect(history['local|va-pub']).toMatchObject({ albumId: 'va-pub', coverArt: 'va-pub', playCount: 6, lastPlayed: 30, artistId: 'hank' });
    expect(history['navidrome|hank-pub'].albumId).toBe('hank-pub');
    expect(history['local|other'].coverArt).toBe('elsewhere');
  });

  it('rewrites local songs of device playlists and leaves server songs alone', () => {
    const local = { id: 's1', title: 'Pint', source: 'local', albumId: 'old', coverArt: 'old', artistId: 'a' };
    const remote = { id: 's2', title: 'Pint', source: 'navidrome', albumId: 'old', coverArt: 'old' };
    storedPlaylists.write([{ id: 'p', name: 'Friday', createdAt: '2026-12-01', songs: [local, remote] }, 'junk']);
    followAliases({ albums: new Map([['old', 'new']]), artists: new Map() });
    const [playlist, junk] = storedPlaylists.read() as [{ songs: Record<string, unknown>[] }, unknown];
    expect(playlist.songs[0]).toMatchObject({ albumId: 'new', coverArt: 'new', artistId: 'a' });
    expect(playlist.songs[1]).toEqual(remote);
    expect(junk).toBe('junk');
  });
});
