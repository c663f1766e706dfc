// Colour arithmetic of the theme: the accent ladder, the document variables and the text
// the guest page restyles itself with.
import { mix, parseColour, rgba, toHex, type Rgb } from '../foundation/colour';

const WHITE: Rgb = [255, 255, 255];
const BLACK: Rgb = [0, 0, 0];

export type Ladder = { 300: string; 400: string; 500: string; 600: string; 700: string; 900: string };

export function accentLadder(accent: string): Ladder {
  const a = parseColour(accent);
  return {
    300: mix(a, WHITE, 0.35),
    400: toHex(a),
    500: mix(a, BLACK, 0.2),
    600: mix(a, BLACK, 0.38),
    700: mix(a, BLACK, 0.52),
    900: mix(a, BLACK, 0.78),
  };
}


function shadowGlow(accent: string, ladder: Ladder): string {
  return `0 0 0 1px ${rgba(accent, 0.4)}, 0 8px 30px -8px ${rgba(ladder[500], 0.5)}`;
}

/** The accent's variables on the document root: the ladder, its glow and its shadow. */
export function accentVariables(accent: string): Record<string, string> {
  const ladder = accentLadder(accent);
  const vars: Record<string, string> = {};
  for (const step of [300, 400, 500, 600, 700, 900] as const) vars[`--color-jade-${step}`] = ladder[step];
  vars['--color-jade-glow'] = rgba(accent, 0.35);
  vars['--shadow-glow'] = shadowGlow(accent, ladder);
  return vars;
}

export function autoDjVariables(autoDj: string): Record<string, string> {
  return {
    '--color-ember-400': toHex(parseColour(autoDj)),
    '--color-ember-500': mix(parseColour(autoDj), BLACK, 0.15),
  };
}

/** What the guest page receives through set_theme. */
export function hostThemeText(accent: string, autoDj: string): string {
  const ladder = accentLadder(accent);
  return (
    `--jade-300:${ladder[300]};--jade-400:${ladder[400]};--jade-500:${ladder[500]};--jade-600:${ladder[600]};` +
    `--ember-400:${toHex(parseColour(autoDj))};--glow:${shadowGlow(accent, ladder)};`
  );
}

export type ThemeTriple = { accentColor: string; autoDjColor: string; djMatchesAccent: boolean };

export function autoDjColourInUse(t: ThemeTriple): string {
  return t.djMatchesAccent ? t.accentColor : t.autoDjColor;
}

/** Standard HSL (hue in degrees, saturation and lightness 0..1) to "#rrggbb". */
export function hslToHex(hue: number, s: number, l: number): string {
  const h = (((hue % 360) + 360) % 360) / 360;
  const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const p = 2 * l - q;
  const channel = (t: number) => {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1 / 6) return p + (q - p) * 6 * t;
    if (t < 1 / 2) return q;
    if (t < 2 / 3) return p + (q - p) * (2 / 3 - t) * 6;
    return p;
  };
  return toHex([channel(h + 1 / 3) * 255, channel(h) * 255, channel(h - 1 / 3) * 255]);
}

/** The rainbow's colour at a hue. */
export const rainbowColour = (hue: number) => hslToHex(hue, 0.8, 0.62);
