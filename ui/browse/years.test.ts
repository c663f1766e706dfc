import { describe, expect, it, vi } from 'vitest';
import type { Album, Song } from '../library/types';
import { cachedYearBuckets, collectYearSongs, yearBuckets, yearLabel } from './years';

const album = (id: string, year?: number, songCount = 2): Album => ({ id, name: id, year, songCount });
/** A shuffle that leaves the order as it is. */
const keepOrder = () => 0.999999;
const songs = (n: number, prefix: string): Song[] => Array.from({ length: n }, (_, i) => ({ id: `${prefix}${i}`, title: '', artist: '', album: '' }));

describe('years', () => {
  it('buckets albums by year, newest first, unknown last, summing songs', () => {
    const buckets = yearBuckets([album('a', 1999), album('b'), album('c', 2021, 5), album('d', 1999, 3), album('e', 0)]);
    expect(buckets.map((b) => [b.key, b.albums.length, b.songs, yearLabel(b)])).toEqual([
      ['2021', 1, 5, '2021'],
      ['1999', 2, 5, '1999'],
      ['unknown', 2, 4, 'Unknown year'],
    ]);
  });

  it('keeps buckets for ten minutes, per client and library revision', async () => {
    const build = vi.fn(async () => [album('a', 2000)]);
    const client = {};
    let t = 0;
    const now = () => t;
    await cachedYearBuckets(client, 1, build, now);
    t = 599_000;
    await cachedYearBuckets(client, 1, build, now);
    expect(build).toHaveBeenCalledTimes(1);
    await cachedYearBuckets(client, 2, build, now);
    await cachedYearBuckets({}, 2, build, now);
    t = 2_000_000;
    await cachedYearBuckets({}, 2, build, now);
    expect(build).toHaveBeenCalledTimes(4);
  });

  it('stops a year shuffle after the eighth empty album', async () => {
    const albums = Array.from({ length: 30 }, (_, i) => album(`x${i}`));
    const asked: string[] = [];
    const result = await collectYearSongs(
      albums,
      async (a) => {
        asked.push(a.id);
        return Number(a.id.slice(1)) % 3 === 0 ? songs(2, a.id) : [];
      },
      keepOrder,
    );
    // Groups of six, in order: the eighth empty album is x11, in the second group.
    expect(asked.length).toBe(12);
    expect(result.map((s) => s.id).sort()).toEqual(['x00', 'x01', 'x30', 'x31', 'x60', 'x61', 'x90', 'x91']);
  });

  it('stops at 400 songs and counts a failing album as empty', async () => {
    const albums = Array.from({ length: 20 }, (_, i) => album(`x${i}`));
    let calls = 0;
    const result = await collectYearSongs(
      albums,
      async (a) => {
        calls++;
        if (a.id === 'x0') throw new Error('gone');
        return songs(90, a.id);
      },
      keepOrder,
    );
    expect(result).toHaveLength(400);
    expect(calls).toBe(6);
    expect(new Set(result.map((s) => s.id)).size).toBe(400);
  });
});
