// The operator's settings record. Read afresh on every call (it is small and callers
// want the current value); written whole; observed through onFeaturesChanged.
import { STORAGE_KEYS } from './keys';
import { isPlainObject, readText, writeJson } from './storage';
import { createListeners, type Listener } from '../listeners';

export const TAB_IDS = [
  'home',
  'newest',
  'artists',
  'albums',
  'genres',
  'years',
  'shuffle',
  'favorites',
  'playlists',
] as const;
export type TabId = (typeof TAB_IDS)[number];

export const VISUALIZER_STYLES = ['bars', 'aurora', 'rings', 'wave'] as const;
export const COVER_SIZES = ['sm', 'md', 'lg'] as const;
export const NAV_TAB_STYLES = ['track', 'gradient', 'soft', 'glass', 'outline', 'minimal'] as const;

/**
 * Values keep the declared kind (a stored value of another kind reads as the default),
 * but ranges are left to each reader: a stored crossfadeSec of 0 reads as 0.
 */
export type Features = {
  visualizer: boolean;
  visualizerIdleSec: number;
  visualizerStyle: (typeof VISUALIZER_STYLES)[number];
  visualizerFFT: boolean;
  visualizerLyrics: boolean;
  visualizerLyricsScrim: boolean;
  tabOrder: TabId[];
  tabHome: boolean;
  tabNewest: boolean;
  tabAlbums: boolean;
  tabArtists: boolean;
  tabGenres: boolean;
  tabYears: boolean;
  tabRandom: boolean;
  autoDj: boolean;
  savedPlaylists: boolean;
  coverSize: (typeof COVER_SIZES)[number];
  navTabStyle: (typeof NAV_TAB_STYLES)[number];
  crossfade: boolean;
  crossfadeSec: number;
  phoneQueue: boolean;
  letterJump: boolean;
  sourceBadges: boolean;
  artistBios: boolean;
  radio: boolean;
  creditSystem: boolean;
  startFullscreen: boolean;
  touchKeyboard: boolean;
  optionsButton: boolean;
  accentColor: string;
  rainbowMode: boolean;
  rainbowSpeedSec: number;
  autoDjColor: string;
  djMatchesAccent: boolean;
  creditFreePlay: boolean;
  creditPulseKey: string;
  creditCreditsPerPulse: number;
  creditSongsPerCredit: number;
};

const DEFAULTS: Readonly<Features> = Object.freeze({
  visualizer: true,
  visualizerIdleSec: 120,
  visualizerStyle: 'bars',
  visualizerFFT: true,
  visualizerLyrics: true,
  visualizerLyricsScrim: true,
  tabOrder: [...TAB_IDS],
  tabHome: true,
  tabNewest: true,
  tabAlbums: true,
  tabArtists: true,
  tabGenres: true,
  tabYears: true,
  tabRandom: true,
  autoDj: true,
  savedPlaylists: true,
  coverSize: 'md',
  navTabStyle: 'soft',
  crossfade: true,
  crossfadeSec: 3,
  phoneQueue: true,
  letterJump: true,
  sourceBadges: true,
  artistBios: true,
  radio: true,
  creditSystem: false,
  startFullscreen: true,
  touchKeyboard: true,
  optionsButton: false,
  accentColor: '#2dd4bf',
  rainbowMode: false,
  rainbowSpeedSec: 18,
  autoDjColor: '#fbbf24',
  djMatchesAccent: false,
  creditFreePlay: false,
  creditPulseKey: 'F12',
  creditCreditsPerPulse: 1,
  creditSongsPerCredit: 1,
});

/** A fresh copy of the defaults. */
export function defaultFeatures(): Features {
  return { ...DEFAULTS, tabOrder: [...TAB_IDS] };
}

const isBoolean = (v: unknown) => typeof v === 'boolean';
const isNumber = (v: unknown) => typeof v === 'number' && Number.isFinite(v);
const isText = (v: unknown) => typeof v === 'string';
const isColour = (v: unknown) => typeof v === 'string' && /^#[0-9a-fA-F]{6}$/.test(v);
const oneOf = (options: readonly string[]) => (v: unknown) =>
  typeof v === 'string' && options.includes(v);

const KIND: { [K in Exclude<keyof Features, 'tabOrder'>]: (v: unknown) => boolean } = {
  visualizer: isBoolean,
  visualizerIdleSec: isNumber,
  visualizerStyle: oneOf(VISUALIZER_STYLES),
  visualizerFFT: isBoolean,
  visualizerLyrics: isBoolean,
  visualizerLyricsScrim: isBoolean,
  tabHome: isBoolean,
  tabNewest: isBoolean,
  tabAlbums: isBoolean,
  tabArtists: isBoolean,
  tabGenres: isBoolean,
  tabYears: isBoolean,
  tabRandom: isBoolean,
  autoDj: isBoolean,
  savedPlaylists: isBoolean,
  coverSize: oneOf(COVER_SIZES),
  navTabStyle: oneOf(NAV_TAB_STYLES),
  crossfade: isBoolean,
  crossfadeSec: isNumber,
  phoneQueue: isBoolean,
  letterJump: isBoolean,
  sourceBadges: isBoolean,
  artistBios: isBoolean,
  radio: isBoolean,
  creditSystem: isBoolean,
  startFullscreen: isBoolean,
  touchKeyboard: isBoolean,
  optionsButton: isBoolean,
  accentColor: isColour,
  rainbowMode: isBoolean,
  rainbowSpeedSec: isNumber,
  autoDjColor: isColour,
  djMatchesAccent: isBoolean,
  creditFreePlay: isBoolean,
  creditPulseKey: isText,
  creditCreditsPerPulse: isNumber,
  creditSongsPerCredit: isNumber,
};

function isTabId(v: unknown): v is TabId {
  return typeof v === 'string' && (TAB_IDS as readonly string[]).includes(v);
}

/**
 * Keeps the known ids in their stored order (duplicates included) and puts every missing
 * id right after the last of its default-order predecessors that is present.
 */
export function repairTabOrder(stored: unknown): TabId[] {
  const order: TabId[] = Array.isArray(stored) ? stored.filter(isTabId) : [];
  TAB_IDS.forEach((id, i) => {
    if (order.includes(id)) return;
    let at = 0;
    for (const before of TAB_IDS.slice(0, i)) {
      const pos = order.indexOf(before);
      if (pos >= 0) at = Math.max(at, pos + 1);
    }
    order.splice(at, 0, id);
  });
  return order;
}

/** The stored record over the defaults; keys unknown here are carried along untouched. */
export function readFeatures(): Features {
  try {
    const text = readText(STORAGE_KEYS.features);
    const parsed: unknown = text === null ? {} : JSON.parse(text);
    const stored = isPlainObject(parsed) ? parsed : {};
    const merged: Record<string, unknown> = { ...DEFAULTS, ...stored };
    for (const [key, fits] of Object.entries(KIND)) {
      if (!fits(merged[key])) merged[key] = DEFAULTS[key as keyof Features];
    }
    merged.tabOrder = repairTabOrder(stored.tabOrder);
    return merged as Features;
  } catch {
    return defaultFeatures();
  }
}

const listeners = createListeners('settings');

// Settings saved by another page of this origin (a second browser tab in serve mode) take
// effect here too.
if (typeof window !== 'undefined') {
  window.addEventListener('storage', (e) => {
    if (e.key === STORAGE_KEYS.features || e.key === null) listeners.notify();
  });
}

/** Stores the whole record, then tells every subscriber, whether or not the store worked. */
export function saveFeatures(features: Features): void {
  writeJson(STORAGE_KEYS.features, features);
  listeners.notify();
}

/** Subscribers are told after every saveFeatures and re-read what they show. */
export function onFeaturesChanged(listener: Listener): () => void {
  return listeners.subscribe(listener);
}
