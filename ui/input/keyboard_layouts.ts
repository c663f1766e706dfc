// The on-screen keyboard's keys on a grid of 20 equal columns. Each row fills the grid
// exactly, so rows line up without per-row sizing.
import type { FieldMode } from './keyboard_scope';

export const COLUMNS = 20;

export type Layer = 'letters' | 'symbols1' | 'symbols2';

export type KeySpec =
  | { kind: 'char'; char: string; span: number }
  | { kind: 'gap'; span: number }
  | { kind: 'shift'; span: number }
  | { kind: 'page'; span: number; label: string; name: string; to: Layer }
  | { kind: 'backspace'; span: number }
  | { kind: 'layer'; span: number; label: string; to: Layer }
  | { kind: 'space'; span: number }
  | { kind: 'action'; span: number; label: string };

/** The three extra characters of the bottom row and the action key's label, per mode. */
export const MODE_KEYS: Record<FieldMode, { extras: readonly [string, string, string]; action: string }> = {
  text: { extras: ["'", '&', '.'], action: 'Done' },
  search: { extras: ["'", '&', '.'], action: 'Done' },
  url: { extras: ['/', ':', '.'], action: 'Next' },
  path: { extras: ['/', '\\', '.'], action: 'Done' },
  password: { extras: ['!', '@', '.'], action: 'Connect' },
};

const chars = (keys: string, span = 2): KeySpec[] => [...keys].map((char) => ({ kind: 'char', char, span }));
const gap: KeySpec = { kind: 'gap', span: 1 };
const backspace: KeySpec = { kind: 'backspace', span: 3 };

const DIGITS = chars('1234567890');

const LETTERS: KeySpec[][] = [
  chars('qwertyuiop'),
  [gap, ...chars('asdfghjkl'), gap],
  [{ kind: 'shift', span: 3 }, ...chars('zxcvbnm'), backspace],
];

// The symbol pages keep the letter rows' shape: ten keys, then nine between two gaps, then
// seven between the page key (where Shift was) and Backspace.
const SYMBOLS_1: KeySpec[][] = [
  chars('!@#$%&*()?'),
  [gap, ...chars('-_=+/\\:;,'), gap],
  [{ kind: 'page', span: 3, label: '1/2', name: 'More symbols, page 2 of 2', to: 'symbols2' }, ...chars('"\'[]{}`'), backspace],
];

const SYMBOLS_2: KeySpec[][] = [
  chars('.<>^|~,-_='),
  [gap, ...chars('@\'"!?&*()'), gap],
  [{ kind: 'page', span: 3, label: '2/2', name: 'Symbols page 1 of 2', to: 'symbols1' }, ...chars('[]{}/\\:'), backspace],
];

/** Every row of the keyboard for a field mode and a layer, top to bottom. */
export function keyboardRows(mode: FieldMode, layer: Layer, actionLabel?: string): KeySpec[][] {
  const { extras, action } = MODE_KEYS[mode];
  const middle = layer === 'letters' ? LETTERS : layer === 'symbols1' ? SYMBOLS_1 : SYMBOLS_2;
  const bottom: KeySpec[] = [
    layer === 'letters'
      ? { kind: 'layer', span: 3, label: '?123', to: 'symbols1' }
      : { kind: 'layer', span: 3, label: 'ABC', to: 'letters' },
    { kind: 'char', char: extras[0], span: 2 },
    { kind: 'space', span: 8 },
    { kind: 'char', char: extras[1], span: 2 },
    { kind: 'char', char: extras[2], span: 2 },
    { kind: 'action', span: 3, label: actionLabel ?? action },
  ];
  return [DIGITS, ...middle, bottom];
}

export const rowColumns = (row: readonly KeySpec[]) => row.reduce((sum, key) => sum + key.span, 0);
