// Grid and letter arithmetic shared by the long lists, kept pure for tests.
import type { Features } from '../foundation/settings';

const BREAKPOINTS = [640, 768, 1024, 1280, 1536];
const COLUMNS: Record<Features['coverSize'], number[]> = {
  sm: [3, 4, 5, 6, 8, 10],
  md: [2, 3, 4, 5, 6, 7],
  lg: [2, 2, 3, 4, 5, 6],
};

/** Album grid columns for a window width and cover size. */
export function albumColumns(windowWidth: number, coverSize: Features['coverSize']): number {
  const step = BREAKPOINTS.filter((b) => windowWidth >= b).length;
  return COLUMNS[coverSize][step];
}

/** Artist grid columns for a window width. */
export function artistColumns(windowWidth: number): number {
  return windowWidth >= 1280 ? 5 : windowWidth >= 768 ? 4 : windowWidth >= 640 ? 3 : 2;
}

export const GRID_GAP = 16;

/** A virtual album row: a cover as wide as the column plus the text under it. */
export function albumRowHeight(containerWidth: number, columns: number): number {
  const column = containerWidth > 0 ? (containerWidth - (columns - 1) * GRID_GAP) / columns : 180;
  return Math.round(column + 74);
}

export const LETTERS = ['#', ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'] as const;
export type Letter = (typeof LETTERS)[number];

/** A name's rail letter: its first character upper-cased when A to Z, else "#". */
export function letterOf(name: string): Letter {
  const first = name.charAt(0).toUpperCase();
  return first >= 'A' && first <= 'Z' ? (first as Letter) : '#';
}

/** The letters present among the names, in rail order. */
export function presentLetters(names: readonly string[]): Letter[] {
  const seen = new Set(names.map(letterOf));
  return LETTERS.filter((l) => seen.has(l));
}

/**
 * Where a letter jumps to: its first name; for a missing letter the first name with a later
 * letter, else the last name; "#" without names goes to the top.
 */
export function letterTarget(names: readonly string[], letter: Letter): number {
  if (names.length === 0) return 0;
  const rank = (l: Letter) => LETTERS.indexOf(l);
  const exact = names.findIndex((n) => letterOf(n) === letter);
  if (exact >= 0) return exact;
  if (letter === '#') return 0;
  const later = names.findIndex((n) => rank(letterOf(n)) > rank(letter));
  return later >= 0 ? later : names.length - 1;
}

/** The first name starting with the typed text, ignoring case; -1 when none. */
export function typedTarget(names: readonly string[], typed: string): number {
  const t = typed.toLowerCase();
  return t === '' ? -1 : names.findIndex((n) => n.toLowerCase().startsWith(t));
}

/** The scroll position that puts item `index` of `count` at the same fraction of the range. */
export function scrollForIndex(index: number, count: number, scrollRange: number): number {
  return count > 1 ? (index / (count - 1)) * scrollRange : 0;
}
