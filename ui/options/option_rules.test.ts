import { describe, expect, it } from 'vitest';
import { defaultFeatures } from '../foundation/settings';
import { crossfadeStep, homeSwitchLocked, idleShown, idleStep, idleUnitFor, moveTab, tabRows } from './option_rules';

describe('idle timer stepper', () => {
  it.each([
    // stored, unit, shown, after −, after +
    [120, 60, 2, 60, 180],
    [5, 1, 5, 5, 6],
    [86_400, 3600, 24, 82_800, 86_400],
    [0, 60, 2, 60, 180],
    [59, 1, 59, 58, 60],
    [90, 3600, 1, 5, 7200],
  ] as const)('at %i s in units of %i s shows %i, − stores %i, + stores %i', (stored, unit, shown, down, up) => {
    expect(idleShown(stored, unit)).toBe(shown);
    expect(idleStep(stored, unit, -1)).toBe(down);
    expect(idleStep(stored, unit, 1)).toBe(up);
  });

  it.each([
    [30, 1],
    [60, 60],
    [3599, 60],
    [3600, 3600],
    [0, 60],
  ])('opens %i s in units of %i s', (stored, unit) => {
    expect(idleUnitFor(stored)).toBe(unit);
  });
});

it.each([
  [3, 1, 4],
  [10, 1, 10],
  [1, -1, 1],
  [0, 1, 4],
  [25, -1, 9],
] as const)('crossfade %i s stepped by %i stores %i', (from, step, to) => {
  expect(crossfadeStep(from, step)).toBe(to);
});

describe('tab rows', () => {
  it('swaps Albums with Genres on ▼ in the default order, and leaves the ends alone', () => {
    const order = tabRows(defaultFeatures());
    const albums = order.indexOf('albums');
    expect(moveTab(order, albums, 1).slice(albums, albums + 2)).toEqual(['genres', 'albums']);
    expect(moveTab(order, 0, -1)).toEqual(order);
    expect(moveTab(order, order.length - 1, 1)).toEqual(order);
  });

  it('locks the Home switch only while every other tab is off', () => {
    const off = { tabNewest: false, tabAlbums: false, tabArtists: false, tabGenres: false, tabYears: false, tabRandom: false, autoDj: false, savedPlaylists: false };
    expect(homeSwitchLocked({ ...defaultFeatures(), ...off })).toBe(true);
    expect(homeSwitchLocked({ ...defaultFeatures(), ...off, tabYears: true })).toBe(false);
    expect(homeSwitchLocked(defaultFeatures())).toBe(false);
  });
});
