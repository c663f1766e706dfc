import { describe, expect, it } from 'vitest';
import { albumDiscs, inDiscOrder } from './discs';
import type { Song } from './types';

/** `id:disc:track`, either number left empty when the song has none. */
const songs = (...shorthand: string[]): Song[] =>
  shorthand.map((text) => {
    const [id, disc, track] = text.split(':');
    const song: Song = { id, title: id, artist: 'a', album: 'b' };
    if (disc) song.discNumber = Number(disc);
    if (track) song.track = Number(track);
    return song;
  });

describe('albumDiscs', () => {
  it.each<[string, Song[], [number, string[]][]]>([
    ['no songs', [], []],
    ['one disc keeps the server order, tracks and all', songs('c::3', 'a::1', 'u::', 'b::2'), [[1, ['c', 'a', 'u', 'b']]]],
    ['disc 1 and no disc are the same disc', songs('b:1:2', 'a::1'), [[1, ['b', 'a']]]],
    ['a lone disc 2 is still one disc', songs('b:2:2', 'a:2:1'), [[2, ['b', 'a']]]],
    ['interleaved discs come apart, each by track', songs('a1:1:1', 'b1:2:1', 'a2:1:2', 'b2:2:2'), [[1, ['a1', 'a2']], [2, ['b1', 'b2']]]],
    ['no disc counts as disc 1', songs('b1:2:1', 'a2::2', 'a1:1:1'), [[1, ['a1', 'a2']], [2, ['b1']]]],
    ['discs by number, not by text', songs('j:10:1', 'b:2:1'), [[2, ['b']], [10, ['j']]]],
    [
      'untracked songs after the rest; equal tracks keep the server order',
      songs('x:2:', 'p:2:1', 'y:2:', 'q:2:1', 'a:1:1'),
      [[1, ['a']], [2, ['p', 'q', 'x', 'y']]],
    ],
  ])('%s', (_name, input, expected) => {
    const discs = albumDiscs(input);
    expect(discs.map((d) => [d.number, d.songs.map((s) => s.id)])).toEqual(expected);
    expect(inDiscOrder(input).map((s) => s.id)).toEqual(expected.flatMap(([, ids]) => ids));
  });

  it('leaves the list it was given as it was', () => {
    const input = songs('b:2:1', 'a:1:1');
    albumDiscs(input);
    expect(input.map((s) => s.id)).toEqual(['b', 'a']);
  });
});
