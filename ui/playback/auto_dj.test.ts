import { describe, expect, it } from 'vitest';
import type { Song } from '../library/types';
import { autoDjCanRun, pickAutoDjSong } from './auto_dj';

const song = (id: string): Song => ({ id, title: id, artist: 'A', album: 'B' });
const songs = (ids: string) => (ids === '' ? [] : ids.split(' ').map(song));

describe('pickAutoDjSong', () => {
  it.each([
    ['no favourites', '', 'a', 0.5, undefined],
    ['nothing queued: first', 'a b c d', '', 0, 'a'],
    ['nothing queued: last', 'a b c d', '', 0.99, 'd'],
    ['nothing queued: middle', 'a b c d', '', 0.5, 'c'],
    ['only favourites not queued', 'a b c d', 'a c', 0, 'b'],
    ['only favourites not queued, upper end', 'a b c d', 'a c', 0.99, 'd'],
    ['songs outside the favourites do not matter', 'a b', 'x y b', 0.99, 'a'],
    ['all queued: any favourite', 'a b c', 'c b a', 0.99, 'c'],
    ['the one favourite, already playing and queued', 'a', 'a', 0.3, 'a'],
    ['a source returning 1', 'a b', '', 1, 'b'],
    ['a source returning NaN', 'a b', '', NaN, 'a'],
    ['a source returning below 0', 'a b', '', -3, 'a'],
  ])('%s', (_, favorites, queue, r, expected) => {
    expect(pickAutoDjSong(songs(favorites), songs(queue), () => r)?.id).toBe(expected);
  });

  it('picks every eligible favourite and nothing else over the whole random range', () => {
    const seen = new Set<string | undefined>();
    for (let r = 0; r < 1; r += 0.01) seen.add(pickAutoDjSong(songs('a b c d e'), songs('b d'), () => r)?.id);
    expect([...seen].sort()).toEqual(['a', 'c', 'e']);
  });
});

describe('autoDjCanRun', () => {
  it.each([
    [true, true, 'a', true],
    [false, true, 'a', false],
    [true, false, 'a', false],
    [true, true, '', false],
  ])('engine %s, setting %s, favourites "%s": %s', (engine, setting, favorites, expected) => {
    expect(autoDjCanRun(engine, setting, songs(favorites))).toBe(expected);
  });
});
