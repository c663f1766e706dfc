import { describe, expect, it } from 'vitest';
import { defaultFeatures, type Features } from '../foundation/settings';
import { fallbackView, visibleTabs } from './screens';

const features = (patch: Partial<Features>): Features => ({ ...defaultFeatures(), ...patch });
const ids = (f: Features) => visibleTabs(f).map((t) => t.id);
const allBrowseOff = {
  tabHome: false,
  tabNewest: false,
  tabArtists: false,
  tabAlbums: false,
  tabGenres: false,
  tabYears: false,
  tabRandom: false,
  autoDj: false,
  savedPlaylists: false,
};

describe('tabs', () => {
  it('orders the browse tabs by tabOrder and keeps Radio last', () => {
    expect(ids(defaultFeatures())).toEqual([
      'home', 'newest', 'artists', 'albums', 'genres', 'years', 'shuffle', 'favorites', 'playlists', 'radio',
    ]);
    const f = features({ tabOrder: ['playlists', 'albums', 'home', 'newest', 'artists', 'genres', 'years', 'shuffle', 'favorites'] });
    expect(ids(f)).toEqual(['playlists', 'albums', 'home', 'newest', 'artists', 'genres', 'years', 'shuffle', 'favorites', 'radio']);
  });

  it('shows only the tabs that are on', () => {
    expect(ids(features({ ...allBrowseOff }))).toEqual(['radio']);
    expect(ids(features({ ...allBrowseOff, radio: false, tabYears: true }))).toEqual(['years']);
  });

  it.each([
    ['albums', { tabAlbums: false }, 'home'],
    ['home', { tabHome: false, tabNewest: false }, 'artists'],
    ['radio', { radio: false, tabHome: false }, 'newest'],
    ['home', { ...allBrowseOff }, null],
    ['albums', { ...allBrowseOff }, 'home'],
    ['albums', {}, null],
    ['search', { ...allBrowseOff }, null],
    ['album-detail', { ...allBrowseOff }, null],
  ] as const)('moves off %s when its tab is switched off', (view, patch, to) => {
    expect(fallbackView(view, features(patch))).toBe(to);
  });
});
