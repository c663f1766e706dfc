// The arithmetic behind the options' steppers and the tab list, kept pure for tests.
import { TAB_IDS, type Features, type TabId } from '../foundation/settings';

export const IDLE_UNITS = [
  { label: 'Sec', seconds: 1 },
  { label: 'Min', seconds: 60 },
  { label: 'Hrs', seconds: 3600 },
] as const;
export type IdleUnit = (typeof IDLE_UNITS)[number]['seconds'];

const DEFAULT_IDLE_SEC = 120;
const MIN_IDLE_SEC = 5;
const MAX_IDLE_SEC = 86_400;

/** The idle time the stepper works from: 120 s when unset or 0, never below 1. */
export function idleValue(idleSec: number | undefined): number {
  return Math.max(1, idleSec ? idleSec : DEFAULT_IDLE_SEC);
}

/** The unit the stepper opens in for a stored value. */
export function idleUnitFor(idleSec: number | undefined): IdleUnit {
  const v = idleValue(idleSec);
  return v < 60 ? 1 : v < 3600 ? 60 : 3600;
}

export function idleShown(idleSec: number | undefined, unit: IdleUnit): number {
  return Math.max(1, Math.round(idleValue(idleSec) / unit));
}

/** What a − or + stores: the shown number moved by one, in seconds, kept within 5 s..24 h. */
export function idleStep(idleSec: number | undefined, unit: IdleUnit, step: 1 | -1): number {
  return Math.min(MAX_IDLE_SEC, Math.max(MIN_IDLE_SEC, (idleShown(idleSec, unit) + step) * unit));
}

export function crossfadeStep(crossfadeSec: number | undefined, step: 1 | -1): number {
  const current = crossfadeSec ? Math.min(10, Math.max(1, crossfadeSec)) : 3;
  return Math.min(10, Math.max(1, current + step));
}

/** The tab order the Layout rows show: the stored one, or the default when empty. */
export function tabRows(features: Features): TabId[] {
  return features.tabOrder.length > 0 ? features.tabOrder : [...TAB_IDS];
}

/** Swaps a tab with its neighbour; out-of-range moves change nothing. */
export function moveTab(order: readonly TabId[], index: number, step: 1 | -1): TabId[] {
  const to = index + step;
  if (index < 0 || to < 0 || to >= order.length) return [...order];
  const next = [...order];
  [next[index], next[to]] = [next[to], next[index]];
  return next;
}

const OTHER_TAB_KEYS = ['tabNewest', 'tabAlbums', 'tabArtists', 'tabGenres', 'tabYears', 'tabRandom', 'autoDj', 'savedPlaylists'] as const;

/** Home stays switchable only while another browse tab is on, so one tab always remains. */
export function homeSwitchLocked(features: Features): boolean {
  return OTHER_TAB_KEYS.every((k) => !features[k]);
}
