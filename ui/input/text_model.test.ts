import { describe, expect, it } from 'vitest';
import { backspace, boundaries, clear, create, deleteForward, insert, moveCaret, replace, setCaret, type TextState } from './text_model';

const FAMILY = '👩‍👩‍👧'; // five code points, eight UTF-16 units, one grapheme
const E_ACUTE = 'e\u0301'; // a letter and a combining mark

describe('text model', () => {
  it('types at the caret and leaves the caret behind what went in', () => {
    let s = create('helo', 3);
    s = insert(s, 'l');
    expect(s).toEqual({ value: 'hello', caret: 4 });
    s = insert(setCaret(s, 0), '¡');
    expect(s).toEqual({ value: '¡hello', caret: 1 });
  });

  it('treats a multi-code-point emoji and an accented letter as one character', () => {
    const s = create(`a${FAMILY}${E_ACUTE}b`);
    expect(boundaries(s.value)).toEqual([0, 1, 9, 11, 12]);

    // One backspace removes the whole emoji, not a piece of it.
    expect(backspace(create(`a${FAMILY}`))).toEqual({ value: 'a', caret: 1 });
    expect(deleteForward(create(`${FAMILY}b`, 0))).toEqual({ value: 'b', caret: 0 });

    // One step crosses each of them whole, in both directions.
    const steps = [1, 1, 1, 1, 1].reduce<TextState[]>((acc, n) => [...acc, moveCaret(acc.at(-1)!, n)], [setCaret(s, 0)]);
    expect(steps.map((t) => t.caret)).toEqual([0, 1, 9, 11, 12, 12]);
    expect(moveCaret(s, -2).caret).toBe(9);
    expect(moveCaret(s, -99).caret).toBe(0);

    // A position inside a grapheme goes to the nearest boundary.
    expect(setCaret(s, 3).caret).toBe(1);
    expect(setCaret(s, 8).caret).toBe(9);
    expect(setCaret(s, 500).caret).toBe(12);
    expect(setCaret(s, -4).caret).toBe(0);
  });

  it('does nothing when backspacing at the start or deleting at the end', () => {
    const start = create('ab', 0);
    const end = create('ab');
    expect(backspace(start)).toBe(start);
    expect(deleteForward(end)).toBe(end);
    expect(backspace(clear(end))).toEqual({ value: '', caret: 0 });
  });

  it.each([
    // [what, start, insert, max, expected]
    ['typing at the maximum changes nothing', create('abcd'), 'x', 4, create('abcd')],
    ['typing over the maximum changes nothing', create('abcdef'), 'x', 4, create('abcdef')],
    ['a paste longer than the room keeps the first graphemes that fit', create('abcdef'), '0123456789', 10, create('abcdef0123')],
    ['a cut that would split an emoji leaves it out', create('abcd'), `xy${FAMILY}z`, 12, create('abcdxy')],
    ['an emoji that just fits goes in', create('ab'), FAMILY, 10, create(`ab${FAMILY}`)],
    ['an accented letter is not split from its mark', create('abc'), `d${E_ACUTE}`, 5, create('abcd')],
    ['the limit counts UTF-16 units', create(''), '😀😀😀', 5, create('😀😀')],
  ])('maximum length: %s', (_what, start, text, max, expected) => {
    expect(insert(start, text, max)).toEqual(expected);
  });

  it('inserts in the middle within the room and keeps the tail', () => {
    expect(insert(create('abef', 2), 'cdXYZ', 6)).toEqual({ value: 'abcdef', caret: 4 });
  });

  it('defaults to a maximum of 4096', () => {
    const full = create('x'.repeat(4095));
    expect(insert(full, 'yz').value.length).toBe(4096);
    expect(insert(create('x'.repeat(4096)), 'y').value.length).toBe(4096);
  });

  it('replaces with the caret at the end, and clears to empty', () => {
    expect(replace(create('old', 1), 'brand new')).toEqual({ value: 'brand new', caret: 9 });
    expect(clear(create('text', 2))).toEqual({ value: '', caret: 0 });
  });

  it('keeps the caret off the inside of a grapheme a joiner creates', () => {
    // A zero-width joiner typed between two emoji fuses them into one.
    const s = insert(create('👩👧', 2), '\u200d');
    expect(s.value).toBe('👩‍👧');
    expect(boundaries(s.value)).toContain(s.caret);
  });
});
