import { expect, it } from 'vitest';
import type { Album, Song } from '../library/types';
import { groupPicks, trackOrder } from './grouping';

const song = (id: string, patch: Partial<Song> = {}): Song => ({ id, title: id, artist: 'A', album: '', ...patch });
const album = (id: string, patch: Partial<Album> = {}): Album => ({ id, name: id, ...patch });

it.each([
  [song('x', { track: 3 }), 3],
  [song('x', { title: '07 - Intro' }), 7],
  [song('x', { title: '12) Outro' }), 12],
  [song('x', { title: '1999 Party' }), Number.MAX_SAFE_INTEGER],
  [song('x', { title: 'Intro' }), Number.MAX_SAFE_INTEGER],
])('orders %o as track %i', (s, n) => {
  expect(trackOrder(s)).toBe(n);
});

it('groups picks by artist and album, songs starred on their own under their album, strays under "Other songs"', () => {
  const view = groupPicks({
    artist: [{ id: 'ar-b', name: 'Beck' }],
    album: [album('al-1', { name: 'Odelay', artist: 'Beck', artistId: 'ar-b' }), album('al-2', { name: 'Mezzanine', artist: 'Massive Attack', artistId: 'ar-m' })],
    song: [
      song('s2', { title: '02 - Devils Haircut', albumId: 'al-1' }),
      song('s1', { title: 'Where It’s At', albumId: 'al-1', track: 1 }),
      song('s3', { title: 'Angel', albumId: 'al-2' }),
      song('s4', { title: 'Safe', album: 'Blue Lines', albumId: 'al-9', artist: 'Massive Attack', artistId: 'ar-m', track: 2 }),
      song('s7', { title: 'Unfinished', album: 'Blue Lines', albumId: 'al-9', artist: 'Massive Attack', artistId: 'ar-m', track: 1 }),
      song('s8', { title: 'Solo', album: 'Alone', albumId: 'al-5', artist: 'Nobody Starred', artistId: 'ar-n' }),
      song('s5', { title: 'Loser', artistId: 'ar-b', artist: 'Beck' }),
      song('s6', { title: 'Demo', artist: '' }),
    ],
  });
  expect(view.map((a) => [a.name, a.albums.map((al) => [al.name, al.songs.map((s) => s.id)])])).toEqual([
    ['Beck', [['Odelay', ['s1', 's2']], ['Other songs', ['s5']]]],
    ['Massive Attack', [['Mezzanine', ['s3']], ['Blue Lines', ['s7', 's4']]]],
    ['Nobody Starred', [['Alone', ['s8']]]],
    ['Unknown', [['Other songs', ['s6']]]],
  ]);
});

it("lists a starred album's songs disc by disc, a song without a disc on the first", () => {
  const [beck] = groupPicks({
    artist: [],
    album: [album('al-1', { name: 'Odelay', artist: 'Beck', artistId: 'ar-b' })],
    song: [
      song('d2t1', { albumId: 'al-1', discNumber: 2, track: 1 }),
      song('d1t2', { albumId: 'al-1', discNumber: 1, track: 2 }),
      song('t1', { albumId: 'al-1', track: 1 }),
    ],
  });
  expect(beck.albums[0].songs.map((s) => s.id)).toEqual(['t1', 'd1t2', 'd2t1']);
});
