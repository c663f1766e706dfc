import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  STORAGE_KEYS,
  TAB_IDS,
  defaultFeatures,
  onFeaturesChanged,
  readFeatures,
  repairTabOrder,
  saveFeatures,
  storedAlbumSnippets,
  storedCreditLedger,
  storedCustomStations,
  storedDebugIdleMs,
  storedFavoriteStations,
  storedLocalBase,
  storedLocalChoice,
  storedPlayHistory,
  storedPlaylists,
  storedPrefs,
  storedQueueBase,
  storedQueueUrls,
  storedServerConfig,
  storedWarmupArtDone,
} from './index';

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

const storeFeatures = (text: string) => localStorage.setItem(STORAGE_KEYS.features, text);

describe('readFeatures', () => {
  it.each([
    ['absent', null],
    ['invalid JSON', '{"visualizer":'],
    ['an array', '[1,2]'],
    ['null', 'null'],
    ['a number', '42'],
    ['a text', '"hello"'],
  ])('reads %s as the defaults', (_, text) => {
    if (text !== null) storeFeatures(text);
    expect(readFeatures()).toEqual(defaultFeatures());
  });

  it('reads the defaults when storage itself fails', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    expect(readFeatures()).toEqual(defaultFeatures());
  });

  it.each([
    ['a boolean stored as text', { visualizer: 'no' }, 'visualizer', true],
    ['a number stored as text', { crossfadeSec: '5' }, 'crossfadeSec', 3],
    ['a number too large for JSON', '{"crossfadeSec":1e999}', 'crossfadeSec', 3],
    ['an unknown style', { visualizerStyle: 'plasma' }, 'visualizerStyle', 'bars'],
    ['a colour that is not #rrggbb', { accentColor: 'red' }, 'accentColor', '#2dd4bf'],
    ['a pulse key that is not text', { creditPulseKey: 12 }, 'creditPulseKey', 'F12'],
    ['a zero fade, kept for the player to judge', { crossfadeSec: 0 }, 'crossfadeSec', 0],
    ['a huge but finite count', { creditSongsPerCredit: 1e300 }, 'creditSongsPerCredit', 1e300],
    ['a lower-case pulse key, kept as stored', { creditPulseKey: 'f12' }, 'creditPulseKey', 'f12'],
  ])('%s', (_, stored, key, expected) => {
    storeFeatures(typeof stored === 'string' ? stored : JSON.stringify(stored));
    expect(readFeatures()[key as keyof ReturnType<typeof readFeatures>]).toEqual(expected);
  });

  it('returns a fresh record on every call', () => {
    const a = readFeatures();
    a.tabOrder.push('home');
    a.radio = false;
    expect(readFeatures()).toEqual(defaultFeatures());
  });
});

describe('saveFeatures', () => {
  it('round-trips stored values and carries unknown keys along', () => {
    storeFeatures(JSON.stringify({ legacyThing: { deep: [1] }, crossfadeSec: 7 }));
    const f = readFeatures();
    saveFeatures({ ...f, radio: false });
    const stored = JSON.parse(localStorage.getItem(STORAGE_KEYS.features)!);
    expect(stored).toMatchObject({ legacyThing: { deep: [1] }, crossfadeSec: 7, radio: false });
    expect(readFeatures()).toMatchObject({ crossfadeSec: 7, radio: false, visualizer: true });
  });

  it('notifies subscribers in order, even when the write fails, until they unsubscribe', () => {
    const calls: string[] = [];
    const offA = onFeaturesChanged(() => calls.push('a'));
    const offB = onFeaturesChanged(() => {
      calls.push('b');
      throw new Error('faulty screen');
    });
    const offC = onFeaturesChanged(() => calls.push('c'));
    vi.spyOn(console, 'error').mockImplementation(() => {});

    saveFeatures(defaultFeatures());
    expect(calls).toEqual(['a', 'b', 'c']);

    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    offB();
    saveFeatures({ ...defaultFeatures(), radio: false });
    expect(calls).toEqual(['a', 'b', 'c', 'a', 'c']);
    expect(localStorage.getItem(STORAGE_KEYS.features)).not.toContain('"radio":false');

    offA();
    offC();
    saveFeatures(defaultFeatures());
    expect(calls).toHaveLength(5);
  });
});

describe('tab order repair', () => {
  const rest = (...ids: string[]) => TAB_IDS.filter((id) => !ids.includes(id));
  it.each([
    ['missing', undefined, [...TAB_IDS]],
    ['empty', [], [...TAB_IDS]],
    ['not an array', 'home,albums', [...TAB_IDS]],
    [
      'albums before home',
      ['albums', 'home'],
      ['albums', 'home', 'newest', 'artists', 'genres', 'years', 'shuffle', 'favorites', 'playlists'],
    ],
    ['playlists first', ['playlists', 'home'], ['playlists', 'home', ...rest('playlists', 'home')]],
    ['unknown ids and non-texts dropped', ['radio', 3, null, 'home'], [...TAB_IDS]],
    [
      'duplicates kept, inserts placed after first occurrences',
      ['years', 'home', 'years'],
      ['years', 'home', 'newest', 'artists', 'albums', 'genres', 'shuffle', 'favorites', 'playlists', 'years'],
    ],
  ])('%s', (_, stored, expected) => {
    expect(repairTabOrder(stored)).toEqual(expected);
  });

  it('is applied by readFeatures', () => {
    storeFeatures(JSON.stringify({ tabOrder: ['playlists', 'bogus', 'home'] }));
    expect(readFeatures().tabOrder).toEqual(['playlists', 'home', ...rest('playlists', 'home')]);
  });
});

describe('remembered music server', () => {
  const key = STORAGE_KEYS.serverConfig;

  it('drops a stored password at once and never returns it', () => {
    localStorage.setItem(key, JSON.stringify({ url: 'http://nas:4533', username: 'bar', password: 'secret' }));
    expect(storedServerConfig.read()).toEqual({ url: 'http://nas:4533', username: 'bar' });
    expect(JSON.parse(localStorage.getItem(key)!)).toEqual({ url: 'http://nas:4533', username: 'bar' });
  });

  it('removes an unusable record that holds a password', () => {
    localStorage.setItem(key, JSON.stringify({ url: '', password: 'secret' }));
    expect(storedServerConfig.read()).toBeNull();
    expect(localStorage.getItem(key)).toBeNull();
  });

  it.each([
    ['not JSON', 'nope', null],
    ['an array', '["http://nas"]', null],
    ['url not text', '{"url":5,"username":"x"}', null],
    ['username not text', '{"url":"http://nas","username":7}', { url: 'http://nas', username: '' }],
  ])('%s', (_, stored, expected) => {
    localStorage.setItem(key, stored);
    expect(storedServerConfig.read()).toEqual(expected);
    expect(localStorage.getItem(key)).toBe(stored);
  });

  it('writes only the address and user name', () => {
    storedServerConfig.write({ url: 'http://nas', username: 'u', password: 'p' } as never);
    expect(JSON.parse(localStorage.getItem(key)!)).toEqual({ url: 'http://nas', username: 'u' });
    storedServerConfig.write(null);
    expect(localStorage.getItem(key)).toBeNull();
  });
});

describe('other storage keys', () => {
  const garbage = ['not json', '"text"', 'null', '42', '{"a":'];
  it.each([
    ['vx:prefs', () => storedPrefs.read(), { volume: 0.25, muted: false, repeat: 'off' }],
    ['vx:local', () => storedLocalChoice.read(), {}],
    ['vx:queue.urls', () => storedQueueUrls.read(), []],
    ['vx:credits', () => storedCreditLedger.read(), { coins: 0, bank: 0, songs: 0 }],
    ['vx:playHistory', () => storedPlayHistory.read(), {}],
    ['vx:playlists', () => storedPlaylists.read(), []],
    ['vx:albumSnippet', () => storedAlbumSnippets.read(), {}],
    ['vx:radio.custom', () => storedCustomStations.read(), []],
    ['vx:radio.favorites', () => storedFavoriteStations.read(), []],
  ])('%s reads missing or garbage values as its default', (key, read, expected) => {
    expect(read()).toEqual(expected);
    for (const text of Array.isArray(expected) ? garbage : [...garbage, '[1]']) {
      localStorage.setItem(key, text);
      expect(read(), text).toEqual(expected);
    }
  });

  it.each([
    ['prefs', storedPrefs, { volume: 7, muted: 'yes', repeat: 'one', extra: 1 }, { volume: 1, muted: false, repeat: 'one' }],
    ['prefs', storedPrefs, { volume: -1, muted: true, repeat: 'shuffle' }, { volume: 0, muted: true, repeat: 'off' }],
    ['local', storedLocalChoice, { source: 'cloud', path: '' }, {}],
    ['local', storedLocalChoice, { source: 'both', path: '/music', x: 1 }, { source: 'both', path: '/music' }],
    ['credits', storedCreditLedger, { coins: '4', bank: -2, songs: 2.7 }, { coins: 0, bank: 0, songs: 2 }],
    ['credits', storedCreditLedger, { coins: 1e300, bank: 3 }, { coins: Number.MAX_SAFE_INTEGER, bank: 3, songs: 0 }],
  ])('%s decodes odd values field by field', (_, store, stored, expected) => {
    localStorage.setItem(store.key, JSON.stringify(stored));
    expect(store.read()).toEqual(expected);
  });

  it('reads station lists entry by entry', () => {
    localStorage.setItem(
      STORAGE_KEYS.radioFavorites,
      JSON.stringify([
        { id: 'a', name: 'A', url: 'http://a', genre: 'Jazz', extra: true },
        { id: 'b', name: 'B', url: 'http://b' },
        { id: 'c', name: 'C' },
        'junk',
        null,
        { id: 4, name: 'D', url: 'http://d' },
      ]),
    );
    expect(storedFavoriteStations.read()).toEqual([
      { id: 'a', name: 'A', url: 'http://a', genre: 'Jazz' },
      { id: 'b', name: 'B', url: 'http://b', genre: '' },
    ]);
  });

  it('merges a change of the local choice into the stored record', () => {
    storedLocalChoice.update({ source: 'local' });
    storedLocalChoice.update({ path: '/srv/music' });
    expect(storedLocalChoice.read()).toEqual({ source: 'local', path: '/srv/music' });
  });

  it('reads flags, overrides and address keys as stored text', () => {
    expect(storedWarmupArtDone.read()).toBe(false);
    storedWarmupArtDone.write(true);
    expect(localStorage.getItem(STORAGE_KEYS.warmupArtDone)).toBe('1');
    for (const [text, on] of [['1', true], ['true', false], ['1 ', false], ['0', false]] as const) {
      localStorage.setItem(STORAGE_KEYS.warmupArtDone, text);
      expect(storedWarmupArtDone.read(), text).toBe(on);
    }
    for (const [text, ms] of [['2500', 2500], [' 90.5 ', 90.5], ['0', undefined], ['-5', undefined], ['0x10', undefined], ['1e999', undefined]] as const) {
      localStorage.setItem(STORAGE_KEYS.debugIdleMs, text);
      expect(storedDebugIdleMs.read(), text).toBe(ms);
    }
    expect(storedLocalBase.read()).toBe('');
    localStorage.setItem(STORAGE_KEYS.queueBase, 'http://127.0.0.1:8890');
    localStorage.setItem(STORAGE_KEYS.queueUrls, JSON.stringify(['http://10.0.0.2:8890', 3]));
    expect([storedQueueBase.read(), storedQueueUrls.read()]).toEqual(['http://127.0.0.1:8890', ['http://10.0.0.2:8890']]);
  });

  it('ignores failed writes', () => {
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    expect(() => storedPlaylists.write([loop])).not.toThrow();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    expect(() => storedCreditLedger.write({ coins: 1, bank: 1, songs: 0 })).not.toThrow();
  });
});
