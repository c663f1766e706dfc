import { describe, expect, it } from 'vitest';
import type { Album, Artist } from '../library/types';
import { GHOST_TAP_MS, initialNav, navReducer, type NavAction, type NavState } from './navigation';

const album = (id: string) => ({ id, name: id }) as Album;
const artist = { id: 'ar', name: 'Artist' } as Artist;
const run = (actions: NavAction[], start = initialNav(0)) => actions.reduce(navReducer, start);

describe('navigation', () => {
  it('opens only the first of two details tapped inside the guard', () => {
    const s = run([
      { type: 'navigate', view: 'albums', now: 1000 },
      { type: 'open', detail: { view: 'album-detail', album: album('a') }, now: 2000 },
      { type: 'open', detail: { view: 'album-detail', album: album('b') }, now: 2000 + GHOST_TAP_MS - 1 },
    ]);
    expect(s.view).toBe('album-detail');
    expect(s.album?.id).toBe('a');
    expect(s.back).toEqual(['albums']);
  });

  it('goes back along the stack, and to Albums when it is empty', () => {
    let s = run([
      { type: 'navigate', view: 'artists', now: 1000 },
      { type: 'open', detail: { view: 'artist-detail', artist }, now: 2000 },
      { type: 'open', detail: { view: 'album-detail', album: album('a') }, now: 3000 },
      { type: 'back', now: 3100 },
    ]);
    expect(s.view).toBe('album-detail'); // inside the guard: ignored
    s = run([{ type: 'back', now: 4000 }], s);
    expect(s.view).toBe('artist-detail');
    s = run([{ type: 'back', now: 5000 }], s);
    expect(s.view).toBe('artists');
    s = run([{ type: 'back', now: 6000 }], s);
    expect(s.view).toBe('albums');
    expect(s.mounted).toEqual(['home', 'artists', 'albums']);
  });

  it('clears the details and the stack on a top-level move, and counts search openings', () => {
    const opened: NavState = run([
      { type: 'open', detail: { view: 'genre-detail', genre: 'Rock' }, now: 1000 },
      { type: 'lyrics', open: true },
    ]);
    expect(opened.lyricsOpen).toBe(true);
    const s = run(
      [
        { type: 'navigate', view: 'search', now: 1100 },
        { type: 'navigate', view: 'search', now: 1200 },
      ],
      opened,
    );
    expect(s).toMatchObject({ view: 'search', genre: null, back: [], lyricsOpen: false, searchReset: 2 });
    expect(s.mounted).toEqual(['home', 'search']);
  });
});
