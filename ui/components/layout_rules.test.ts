import { describe, expect, it } from 'vitest';
import { albumColumns, albumRowHeight, artistColumns, letterTarget, presentLetters, scrollForIndex, typedTarget } from './layout_rules';

describe('grids', () => {
  it.each([
    [600, 'md', 2],
    [640, 'md', 3],
    [1280, 'md', 6],
    [1280, 'sm', 8],
    [1600, 'lg', 6],
    [800, 'sm', 5],
  ] as const)('%i px with %s covers has %i columns', (width, size, columns) => {
    expect(albumColumns(width, size)).toBe(columns);
  });

  it('sizes artist columns and album rows', () => {
    expect([600, 640, 768, 1280].map(artistColumns)).toEqual([2, 3, 4, 5]);
    expect(albumRowHeight(980, 6)).toBe(Math.round((980 - 80) / 6 + 74));
    expect(albumRowHeight(0, 6)).toBe(254);
  });
});

describe('letters', () => {
  const names = ['10cc', 'Abba', 'Air', 'Beck', 'Portishead', 'Radiohead', 'Sade'];

  it('lists the letters present, "#" first', () => {
    expect(presentLetters(names)).toEqual(['#', 'A', 'B', 'P', 'R', 'S']);
  });

  it.each([
    ['A', 1],
    ['Q', 5], // no Q: the first later letter
    ['C', 4],
    ['Z', 6], // nothing later: the last item
    ['#', 0],
  ] as const)('jumps to %s at %i', (letter, index) => {
    expect(letterTarget(names, letter)).toBe(index);
  });

  it('jumps to the top for "#" when no name starts otherwise', () => {
    expect(letterTarget(['Abba'], '#')).toBe(0);
  });

  it('finds typed prefixes ignoring case, and scales the scroll', () => {
    expect(typedTarget(names, 'BE')).toBe(3);
    expect(typedTarget(names, 'x')).toBe(-1);
    expect(scrollForIndex(3, 7, 600)).toBe(300);
    expect(scrollForIndex(0, 1, 600)).toBe(0);
  });
});
