import { describe, expect, it } from 'vitest';
import { parseColour } from '../foundation/colour';
import { accentLadder, accentVariables, hostThemeText, hslToHex, rainbowColour } from './theme';

describe('colours', () => {
  it.each([
    ['#0f8', [0, 255, 136]],
    ['#2DD4BF', [45, 212, 191]],
    ['2dd4bf', [45, 212, 191]],
    ['#2dd4b', [45, 212, 191]],
    ['red', [45, 212, 191]],
  ])('parses %s', (text, rgb) => {
    expect(parseColour(text)).toEqual(rgb);
  });

  it('builds the accent ladder by mixing towards white and black', () => {
    expect(accentLadder('#2dd4bf')).toEqual({
      300: '#77e3d5',
      400: '#2dd4bf',
      500: '#24aa99',
      600: '#1c8376',
      700: '#16665c',
      900: '#0a2f2a',
    });
  });

  it('writes the document variables and the text for the guest page', () => {
    const vars = accentVariables('#2dd4bf');
    expect(vars['--color-jade-glow']).toBe('rgba(45, 212, 191, 0.35)');
    expect(vars['--shadow-glow']).toBe('0 0 0 1px rgba(45, 212, 191, 0.4), 0 8px 30px -8px rgba(36, 170, 153, 0.5)');
    expect(hostThemeText('#2dd4bf', '#fbbf24')).toBe(
      '--jade-300:#77e3d5;--jade-400:#2dd4bf;--jade-500:#24aa99;--jade-600:#1c8376;--ember-400:#fbbf24;' +
        '--glow:0 0 0 1px rgba(45, 212, 191, 0.4), 0 8px 30px -8px rgba(36, 170, 153, 0.5);',
    );
  });

  it.each([
    [0, 1, 0.5, '#ff0000'],
    [120, 1, 0.5, '#00ff00'],
    [240, 1, 0.25, '#000080'],
    [0, 0, 0.5, '#808080'],
    [360, 1, 0.5, '#ff0000'],
  ])('converts hsl(%i, %f, %f)', (h, s, l, hex) => {
    expect(hslToHex(h, s, l)).toBe(hex);
  });

  it('gives the rainbow the same colour a full turn later', () => {
    expect(rainbowColour(0)).toBe('#ec5151');
    expect(rainbowColour(359.99999)).toBe(rainbowColour(0));
  });
});
