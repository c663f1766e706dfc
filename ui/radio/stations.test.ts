import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { STORAGE_KEYS } from '../foundation/settings';
import { PRESET_STATIONS, RADIO_GENRES } from './presets';
import {
  addCustomStation,
  findStation,
  loadCustomStations,
  loadFavoriteStations,
  publishedStations,
  removeCustomStation,
  removeFavorite,
  toggleFavorite,
} from './stations';
import { playableStreamUrl } from '../playback/stream_address';

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

const store = (key: string, value: unknown) =>
  localStorage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));

describe('presets', () => {
  it('has 46 stations with unique ids and http(s) stream addresses', () => {
    expect(PRESET_STATIONS).toHaveLength(46);
    expect(new Set(PRESET_STATIONS.map((s) => s.id)).size).toBe(46);
    for (const s of PRESET_STATIONS) expect(s.url, s.id).toMatch(/^https?:\/\/[^\s/]+\/\S*$/);
    expect([PRESET_STATIONS[0].id, PRESET_STATIONS[45].id]).toEqual(['somafm-poptron', 'bbc-world']);
  });

  it('derives the genre list in order of first appearance, with the table counts', () => {
    const counts = Object.fromEntries(RADIO_GENRES.map((g) => [g, PRESET_STATIONS.filter((s) => s.genre === g).length]));
    expect(counts).toEqual({
      Pop: 4, 'Hip-Hop/Rap': 4, Rock: 5, Metal: 2, Country: 2, Reggae: 4, EDM: 6, Ambient: 4,
      Jazz: 2, Classical: 2, World: 1, Eclectic: 3, Lounge: 2, Folk: 2, Progressive: 1, News: 2,
    });
    expect(Object.keys(counts)).toEqual([...RADIO_GENRES]);
  });
});

describe('custom and favourite stations', () => {
  it.each(['not json', '{"id":"x"}', '"text"', 'null', '7'])('read %s as the empty list', (garbage) => {
    store(STORAGE_KEYS.radioCustom, garbage);
    store(STORAGE_KEYS.radioFavorites, garbage);
    expect([loadCustomStations(), loadFavoriteStations()]).toEqual([[], []]);
  });

  it('keeps only entries with an id, name and address as texts', () => {
    store(STORAGE_KEYS.radioCustom, [
      { id: 'c1', name: 'One', url: 'http://one/live' },
      { id: 'c2', name: 'Two' },
      { id: 'c3', name: 3, url: 'http://three' },
      ['c4', 'Four', 'http://four'],
    ]);
    expect(loadCustomStations()).toEqual([{ id: 'c1', name: 'One', url: 'http://one/live' }]);
  });

  it.each([
    ['a trimmed name', '  Kitchen  ', ' https://radio.example/live ', 'Kitchen'],
    ['the host when the name is empty', '', 'https://radio.example:8000/live', 'radio.example:8000'],
    ['the host of a plain http address', ' ', 'HTTP://radio.example', 'radio.example'],
    ['"My Station" when nothing is left', '', 'https:///live', 'My Station'],
  ])('adds a custom station named with %s', (_, name, url, expected) => {
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    const added = addCustomStation(name, url);
    expect(added).toEqual({ id: expect.stringMatching(/^custom-loyw3v28-[0-9a-z]{4}$/), name: expected, url: url.trim() });
    expect(loadCustomStations()).toEqual([added]);
    expect(publishedStations().at(-1)).toEqual({ id: added.id, name: expected, genre: 'Custom' });
  });

  it('removes custom stations and toggles favourites', () => {
    const a = addCustomStation('A', 'http://a/');
    const b = addCustomStation('B', 'http://b/');
    expect(removeCustomStation(a.id)).toEqual([b]);
    expect(loadCustomStations()).toEqual([b]);

    expect(toggleFavorite(b)).toEqual([{ ...b, genre: 'Custom' }]);
    expect(toggleFavorite({ id: 'x', name: 'X', url: 'http://x', genre: 'Jazz' })).toHaveLength(2);
    expect(toggleFavorite({ ...b, genre: 'ignored' })).toEqual([{ id: 'x', name: 'X', url: 'http://x', genre: 'Jazz' }]);
    expect(removeFavorite('x')).toEqual([]);
    expect(loadFavoriteStations()).toEqual([]);
  });
});

describe('lookup and published list', () => {
  beforeEach(() => {
    store(STORAGE_KEYS.radioFavorites, [
      { id: 'kexp', name: 'My KEXP', url: 'http://elsewhere', genre: 'Mine' },
      { id: 'fav', name: 'Fav', url: 'http://fav' },
      { id: '', name: 'No id', url: 'http://none' },
      { id: 'dup', name: 'Fav dup', url: 'http://dup1', genre: 'Pop' },
    ]);
    store(STORAGE_KEYS.radioCustom, [
      { id: 'dup', name: 'Custom dup', url: 'http://dup2' },
      { id: 'mine', name: 'Mine', url: 'http://mine' },
    ]);
  });

  it.each([
    ['a preset before a favourite', 'kexp', PRESET_STATIONS.find((s) => s.id === 'kexp')],
    ['a favourite', 'fav', { id: 'fav', name: 'Fav', url: 'http://fav', genre: '' }],
    ['a favourite before a custom station', 'dup', { id: 'dup', name: 'Fav dup', url: 'http://dup1', genre: 'Pop' }],
    ['a custom station', 'mine', { id: 'mine', name: 'Mine', url: 'http://mine', genre: 'Custom' }],
    ['nothing', 'rb:abc', undefined],
  ])('finds %s', (_, id, expected) => {
    expect(findStation(id)).toEqual(expected);
  });

  it('publishes presets, favourites, then custom stations, first id wins, without addresses', () => {
    const list = publishedStations();
    expect(list).toHaveLength(46 + 3);
    expect(list.slice(0, 46)).toEqual(PRESET_STATIONS.map(({ id, name, genre }) => ({ id, name, genre })));
    expect(list.slice(46)).toEqual([
      { id: 'fav', name: 'Fav', genre: '' },
      { id: 'dup', name: 'Fav dup', genre: 'Pop' },
      { id: 'mine', name: 'Mine', genre: 'Custom' },
    ]);
  });
});

describe('playable address', () => {
  it('goes through the local radio proxy when the host gave its address', () => {
    const stream = 'https://ice1.somafm.com/groovesalad-128-mp3?a=1&b=ü';
    expect(playableStreamUrl(stream, '')).toBe(stream);
    const first = new URL(playableStreamUrl(stream, 'http://127.0.0.1:47836/'));
    const second = new URL(playableStreamUrl(stream, 'http://127.0.0.1:47836'));
    expect(first.origin + first.pathname).toBe('http://127.0.0.1:47836/radio/stream');
    expect(first.searchParams.get('url')).toBe(stream);
    expect(first.search).toContain(`url=${encodeURIComponent(stream)}&_rv=`);
    expect(first.searchParams.get('_rv')).toMatch(/^[0-9a-z]{9,}$/);
    expect(second.searchParams.get('_rv')).not.toBe(first.searchParams.get('_rv'));
  });
});
