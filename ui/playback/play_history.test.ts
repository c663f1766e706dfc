import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { STORAGE_KEYS, storedPlayHistory } from '../foundation/settings';
import type { Song } from '../library/types';
import {
  PLAY_HISTORY_LIMIT,
  clearPlayHistory,
  mostPlayed,
  onPlayHistoryChanged,
  recentlyPlayed,
  recordPlay,
} from './play_history';

const unsubscribe: (() => void)[] = [];
const listen = (listener: () => void) => unsubscribe.push(onPlayHistoryChanged(listener));

beforeEach(() => localStorage.clear());
afterEach(() => {
  unsubscribe.splice(0).forEach((stop) => stop());
  vi.restoreAllMocks();
});

const KEY = STORAGE_KEYS.playHistory;
const store = (value: unknown) => localStorage.setItem(KEY, typeof value === 'string' ? value : JSON.stringify(value));
const stored = () => JSON.parse(localStorage.getItem(KEY)!) as Record<string, Record<string, unknown>>;
const song = (fields: Partial<Song>): Song => ({ id: 's1', title: 'Title', artist: 'Artist', album: 'Album', ...fields });
const entry = (albumId: string, playCount: number, lastPlayed: number, source = 'navidrome') => ({
  albumId, album: albumId, artist: 'X', source, playCount, lastPlayed,
});
const ids = (albums: { id: string }[]) => albums.map((a) => a.id);

describe('recordPlay', () => {
  it.each([
    [
      'a server song with its album',
      { albumId: 'al1', coverArt: 'cv1', artistId: 'ar1' },
      'navidrome|al1',
      { albumId: 'al1', album: 'Album', artist: 'Artist', artistId: 'ar1', coverArt: 'cv1', source: 'navidrome' },
    ],
    [
      'a local song without album id, album name or artist',
      { source: 'local' as const, album: '', artist: '', coverArt: undefined },
      'local|s1',
      { albumId: 's1', album: 'Title', artist: 'Unknown', coverArt: 's1', source: 'local' },
    ],
    [
      'an unknown source and no title',
      { source: 'cloud' as never, albumId: 'al2', album: '', title: '' },
      'navidrome|al2',
      { albumId: 'al2', album: 'Unknown', artist: 'Artist', coverArt: 'al2', source: 'navidrome' },
    ],
  ])('records %s', (_, fields, key, expected) => {
    recordPlay(song(fields), 1000);
    expect(stored()).toEqual({ [key]: { ...expected, playCount: 1, lastPlayed: 1000 } });
  });

  it('counts plays of one album across its songs and overwrites its details', () => {
    recordPlay(song({ id: 'a', albumId: 'al', album: 'Old name' }), 1);
    recordPlay(song({ id: 'b', albumId: 'al', album: 'New name' }), 2);
    recordPlay(song({ id: 'b', albumId: 'al', source: 'local' }), 3);
    expect(stored()['navidrome|al']).toMatchObject({ album: 'New name', playCount: 2, lastPlayed: 2 });
    expect(stored()['local|al']).toMatchObject({ playCount: 1 });
  });

  it('ignores a song with neither album id nor id', () => {
    const heard = vi.fn();
    listen(heard);
    recordPlay(song({ id: '', albumId: undefined }));
    recordPlay({ title: 'x' } as unknown as Song);
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(heard).not.toHaveBeenCalled();
  });

  it.each([
    ['the 501st album drops the least recently played', 500, 1000],
    ['a larger stored history is cut down to the newest', 1200, 5000],
  ])('%s', (_, before, now) => {
    // Stored out of order, so the cut cannot rely on insertion order.
    store(Object.fromEntries(Array.from({ length: before }, (_, i) => [`navidrome|al${before - i}`, entry(`al${before - i}`, 9, before - i)])));
    recordPlay(song({ albumId: 'new' }), now);
    const keys = Object.keys(stored());
    expect(keys).toHaveLength(PLAY_HISTORY_LIMIT);
    expect(keys).toContain('navidrome|new');
    expect(keys).toContain(`navidrome|al${before}`);
    expect(keys).not.toContain(`navidrome|al${before - PLAY_HISTORY_LIMIT + 1}`);
  });

  it('keeps the album just played when stored plays lie in the future', () => {
    store(Object.fromEntries(Array.from({ length: 500 }, (_, i) => [`local|f${i}`, entry(`f${i}`, 1, 9e12 + i, 'local')])));
    recordPlay(song({ albumId: 'now' }), 1000);
    expect(Object.keys(stored())).toHaveLength(500);
    expect(stored()).toHaveProperty(['navidrome|now']);
    expect(stored()).not.toHaveProperty(['local|f0']);
  });
});

describe('reading whatever storage holds', () => {
  it.each(['not json', '"text"', 'null', '42', '[{"albumId":"a"}]', '{"a":'])('reads %s as empty', (text) => {
    store(text);
    expect([mostPlayed(), recentlyPlayed()]).toEqual([[], []]);
    recordPlay(song({ albumId: 'al' }), 5);
    expect(Object.keys(stored())).toEqual(['navidrome|al']);
  });

  it('skips entries that are not objects and gives odd fields their defaults', () => {
    store(
      '{"navidrome|junk1":"text","navidrome|junk2":null,"navidrome|junk3":[1,2],' +
        '"local|odd":{"album":7,"artist":"","source":"local","playCount":"12","lastPlayed":-5,"artistId":3,"coverArt":""},' +
        '"nokey":{"source":"elsewhere","playCount":2.9,"lastPlayed":1e300},' +
        '"__proto__":{"albumId":"p","playCount":1,"lastPlayed":1}}',
    );
    const unknown = { album: 'Unknown', artist: 'Unknown' };
    expect(storedPlayHistory.read()).toEqual({
      'local|odd': { albumId: 'odd', ...unknown, source: 'local', playCount: 0, lastPlayed: 0 },
      nokey: { albumId: 'nokey', ...unknown, source: 'navidrome', playCount: 2, lastPlayed: Number.MAX_SAFE_INTEGER },
      ['__proto__']: { albumId: 'p', ...unknown, source: 'navidrome', playCount: 1, lastPlayed: 1 },
    });
    expect(ids(mostPlayed())).toEqual(['nokey', 'p', 'odd']);
    recordPlay(song({ albumId: 'p' }), 7);
    expect(Object.keys(stored())).toEqual(['local|odd', 'nokey', '__proto__', 'navidrome|p']);
  });

  it('shelves a huge stored history without trouble', () => {
    store(Object.fromEntries(Array.from({ length: 20_000 }, (_, i) => [`navidrome|a${i}`, entry(`a${i}`, i % 7, i)])));
    expect(ids(recentlyPlayed(3))).toEqual(['a19999', 'a19998', 'a19997']);
    expect(mostPlayed()).toHaveLength(16);
  });

  it('keeps working when storage refuses reads and writes', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    const heard = vi.fn();
    listen(heard);
    expect(() => recordPlay(song({ albumId: 'al' }))).not.toThrow();
    expect(heard).toHaveBeenCalledOnce();
    expect(mostPlayed()).toEqual([]);
  });
});

describe('shelves', () => {
  beforeEach(() =>
    store({
      'navidrome|a': { ...entry('a', 3, 100), artistId: 'ar', coverArt: 'cv' },
      'navidrome|b': entry('b', 5, 50),
      'local|c': entry('c', 3, 300, 'local'),
      'local|d': entry('d', 1, 400, 'local'),
    }),
  );

  it.each([
    ['most played, ties by the later play', () => mostPlayed(), ['b', 'c', 'a', 'd']],
    ['most played, first N', () => mostPlayed(2), ['b', 'c']],
    ['most played from one source', () => mostPlayed(16, 'local'), ['c', 'd']],
    ['recently played', () => recentlyPlayed(), ['d', 'c', 'a', 'b']],
    ['recently played from one source', () => recentlyPlayed(1, 'navidrome'), ['a']],
    ['no albums for a count of 0', () => recentlyPlayed(0), []],
    ['no albums for a negative count', () => mostPlayed(-2), []],
  ])('%s', (_, shelf, expected) => {
    expect(ids(shelf())).toEqual(expected);
  });

  it('returns album records', () => {
    expect(recentlyPlayed(4, 'navidrome')).toEqual([
      { id: 'a', name: 'a', artist: 'X', artistId: 'ar', coverArt: 'cv', source: 'navidrome' },
      { id: 'b', name: 'b', artist: 'X', source: 'navidrome' },
    ]);
  });

  it('defaults to 16 albums', () => {
    for (let i = 0; i < 20; i++) recordPlay(song({ albumId: `n${i}` }), 1000 + i);
    expect(recentlyPlayed()).toHaveLength(16);
    expect(mostPlayed()).toHaveLength(16);
  });
});

describe('clear and subscribe', () => {
  it('tells every listener after each change until it unsubscribes', () => {
    const seen: string[][] = [];
    const faulty = vi.fn(() => {
      throw new Error('broken shelf');
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    listen(faulty);
    const stop = onPlayHistoryChanged(() => seen.push(ids(recentlyPlayed())));
    recordPlay(song({ albumId: 'one' }), 1);
    recordPlay(song({ albumId: 'two' }), 2);
    clearPlayHistory();
    stop();
    recordPlay(song({ albumId: 'three' }), 3);
    expect(seen).toEqual([['one'], ['two', 'one'], []]);
    expect(faulty).toHaveBeenCalledTimes(4);
  });
});
