import { describe, expect, it } from 'vitest';
import { COLUMNS, keyboardRows, MODE_KEYS, rowColumns, type KeySpec, type Layer } from './keyboard_layouts';
import type { FieldMode } from './keyboard_scope';

const MODES = Object.keys(MODE_KEYS) as FieldMode[];
const LAYERS: Layer[] = ['letters', 'symbols1', 'symbols2'];
const typed = (row: KeySpec[]) => row.flatMap((k) => (k.kind === 'char' ? [k.char] : []));

describe('keyboard layouts', () => {
  it.each(MODES.flatMap((mode) => LAYERS.map((layer) => [mode, layer] as const)))('%s / %s: every row fills 20 columns', (mode, layer) => {
    const rows = keyboardRows(mode, layer);
    expect(rows).toHaveLength(5);
    expect(rows.map(rowColumns)).toEqual(Array(5).fill(COLUMNS));
  });

  it('keeps the letter rows shape on the symbol pages: gaps, page key in place of Shift, Backspace', () => {
    const shape = (layer: Layer) => keyboardRows('text', layer).map((row) => row.map((k) => (k.kind === 'char' ? 2 : `${k.kind}:${k.span}`)));
    const letters = shape('letters').map((row) => row.map((k) => (k === 'shift:3' ? 'page:3' : k)));
    expect(shape('symbols1')).toEqual(letters);
    expect(shape('symbols2')).toEqual(letters);
  });

  it('carries the characters of each page in order', () => {
    const middle = (layer: Layer) => keyboardRows('text', layer).slice(0, 4).map((row) => typed(row).join(''));
    expect(middle('letters')).toEqual(['1234567890', 'qwertyuiop', 'asdfghjkl', 'zxcvbnm']);
    expect(middle('symbols1')).toEqual(['1234567890', '!@#$%&*()?', '-_=+/\\:;,', '"\'[]{}`']);
    expect(middle('symbols2')).toEqual(['1234567890', '.<>^|~,-_=', '@\'"!?&*()', '[]{}/\\:']);
  });

  it.each([
    ['text', "'&.", 'Done'],
    ['search', "'&.", 'Done'],
    ['url', '/:.', 'Next'],
    ['path', '/\\.', 'Done'],
    ['password', '!@.', 'Connect'],
  ] as const)('%s mode: extra keys %s and action %s, a field label overriding it', (mode, extras, action) => {
    const bottom = keyboardRows(mode, 'letters')[4];
    expect(typed(bottom).join('')).toBe(extras);
    expect(bottom.map((k) => k.kind)).toEqual(['layer', 'char', 'space', 'char', 'char', 'action']);
    expect(bottom.at(-1)).toMatchObject({ kind: 'action', label: action });
    expect(keyboardRows(mode, 'symbols2', 'Save')[4].at(-1)).toMatchObject({ label: 'Save' });
    expect(keyboardRows(mode, 'symbols1')[4][0]).toMatchObject({ label: 'ABC', to: 'letters' });
  });
});
