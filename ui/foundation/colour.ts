// Colours as the theme and the visualizer compute them: "#rrggbb" text and RGB triples.
export type Rgb = readonly [number, number, number];

const FALLBACK: Rgb = [45, 212, 191];

/** "#rgb" or "#rrggbb"; anything else is the default teal. */
export function parseColour(text: string): Rgb {
  const m = /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.exec(text);
  if (!m) return FALLBACK;
  const hex = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1];
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)) as unknown as Rgb;
}

export function toHex(c: Rgb): string {
  return '#' + c.map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
}

/** Each channel moved towards the target by t, rounded. */
export function mix(c: Rgb, target: Rgb, t: number): string {
  return toHex(c.map((v, i) => Math.round(v + (target[i] - v) * t)) as unknown as Rgb);
}

export function rgba(colour: string, alpha: number): string {
  const [r, g, b] = parseColour(colour);
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}
