// The state of one text field and the edits a touch keyboard or a physical one makes to
// it. Pure: every operation takes a state and returns the next one (the same object when
// nothing changed).
//
// Positions and lengths are UTF-16 code units (JS string indices), as DOM ranges and
// String.length count them; maximum lengths are counted the same way, so a limit is a
// hard bound on what a server or a storage slot receives. The caret only ever rests on
// a grapheme boundary, so one step or one delete covers a whole emoji or accented letter.

export type TextState = { readonly value: string; readonly caret: number };

export const DEFAULT_MAX_LENGTH = 4096;

/** Longest texts each kind of field accepts, in UTF-16 code units. */
export const MAX_LENGTH = {
  default: DEFAULT_MAX_LENGTH,
  search: 4096,
  serverAddress: 2048,
  userName: 256,
  password: 256,
  musicFolder: 4096,
  playlistName: 60,
  stationName: 60,
  stationUrl: 300,
} as const;

export const EMPTY: TextState = Object.freeze({ value: '', caret: 0 });

type Segmenter = { segment(text: string): Iterable<{ index: number }> };

const segmenter: Segmenter | null =
  typeof Intl !== 'undefined' && 'Segmenter' in Intl
    ? new Intl.Segmenter('en', { granularity: 'grapheme' })
    : null;

/** Every caret position of the text: 0, each grapheme boundary, and its length. */
export function boundaries(text: string): number[] {
  const out: number[] = [];
  if (segmenter) {
    for (const s of segmenter.segment(text)) out.push(s.index);
  } else {
    let i = 0;
    for (const cp of text) {
      out.push(i);
      i += cp.length;
    }
  }
  out.push(text.length);
  return out;
}

/** The graphemes of the text, in order. */
export function graphemes(text: string): string[] {
  const b = boundaries(text);
  return b.slice(1).map((end, i) => text.slice(b[i], end));
}

const clamp = (n: number, max: number) => Math.min(Math.max(Math.trunc(n) || 0, 0), max);

/** The boundary nearest to a position (the earlier one on a tie). */
function snap(text: string, position: number): number {
  const p = clamp(position, text.length);
  const b = boundaries(text);
  let best = 0;
  for (const x of b) if (Math.abs(x - p) < Math.abs(best - p)) best = x;
  return best;
}

/** The first boundary at or after a position. */
function snapForward(text: string, position: number): number {
  return boundaries(text).find((x) => x >= position) ?? text.length;
}

const same = (state: TextState, value: string, caret: number): TextState =>
  state.value === value && state.caret === caret ? state : { value, caret };

export function create(value = '', caret = value.length): TextState {
  return { value, caret: snap(value, caret) };
}

/**
 * Puts text in at the caret and the caret behind it. Only as much as the room under
 * `max` allows goes in, cut at a grapheme boundary so no emoji is split.
 */
export function insert(state: TextState, text: string, max: number = DEFAULT_MAX_LENGTH): TextState {
  const room = max - state.value.length;
  if (room <= 0 || text === '') return state;
  let piece = text;
  if (piece.length > room) {
    const fits = boundaries(piece).filter((b) => b <= room);
    piece = piece.slice(0, fits[fits.length - 1]);
  }
  if (piece === '') return state;
  const at = snap(state.value, state.caret);
  const value = state.value.slice(0, at) + piece + state.value.slice(at);
  // A joiner or combining mark can merge with its neighbour; the caret stays off its inside.
  return same(state, value, snapForward(value, at + piece.length));
}

export function backspace(state: TextState): TextState {
  const b = boundaries(state.value);
  const i = b.indexOf(state.caret);
  if (i <= 0) return state;
  return same(state, state.value.slice(0, b[i - 1]) + state.value.slice(state.caret), b[i - 1]);
}

export function deleteForward(state: TextState): TextState {
  const b = boundaries(state.value);
  const i = b.indexOf(state.caret);
  if (i < 0 || i >= b.length - 1) return state;
  return same(state, state.value.slice(0, state.caret) + state.value.slice(b[i + 1]), state.caret);
}

/** Moves the caret by `count` graphemes (negative: to the left), stopping at the ends. */
export function moveCaret(state: TextState, count: number): TextState {
  const b = boundaries(state.value);
  const i = Math.max(b.indexOf(snap(state.value, state.caret)), 0);
  const to = b[Math.min(Math.max(i + Math.trunc(count), 0), b.length - 1)];
  return same(state, state.value, to);
}

/** Puts the caret at a position, clamped to the text and moved to the nearest boundary. */
export function setCaret(state: TextState, position: number): TextState {
  return same(state, state.value, snap(state.value, position));
}

export function replace(state: TextState, text: string): TextState {
  return same(state, text, text.length);
}

export function clear(state: TextState): TextState {
  return same(state, '', 0);
}
