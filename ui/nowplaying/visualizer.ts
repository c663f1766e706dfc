// The screensaver's four styles, drawn on a 2D canvas from the animation time, the song's
// progress and, when there is one, the live spectrum. Pure drawing: no DOM but the context.
import { mix, parseColour, rgba } from '../foundation/colour';

export const STYLES = ['bars', 'aurora', 'rings', 'wave'] as const;
export type StyleName = (typeof STYLES)[number];

export type Palette = { bgTop: string; bgBottom: string; glow: string; accent: string; barTop: string; barBottom: string };

export function paletteFor(accent: string): Palette {
  const a = parseColour(accent);
  return {
    bgTop: mix(a, [0, 0, 0], 0.88),
    bgBottom: mix(a, [0, 0, 0], 0.94),
    glow: rgba(accent, 0.14),
    accent,
    barTop: rgba(accent, 0.9),
    barBottom: rgba(accent, 0.15),
  };
}

export type Frame = {
  /** Animation time, ms. */
  t: number;
  width: number;
  height: number;
  /** Position / length, 0 without a length. */
  progress: number;
  playing: boolean;
  /** Byte frequency data (0-255 per bin), or null for the idle animation. */
  freq: Uint8Array | null;
  /** Byte time-domain data (128 is silence), or null. */
  wave: Uint8Array | null;
};

type Ctx = CanvasRenderingContext2D;

export function drawBackground(ctx: Ctx, f: Frame, p: Palette): void {
  const g = ctx.createLinearGradient(0, 0, 0, f.height);
  g.addColorStop(0, p.bgTop);
  g.addColorStop(1, p.bgBottom);
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, f.width, f.height);
  const cx = f.width * (0.25 + 0.5 * f.progress);
  const cy = f.height * 0.42;
  const glow = ctx.createRadialGradient(cx, cy, 0, cx, cy, f.height * 0.6);
  glow.addColorStop(0, p.glow);
  glow.addColorStop(1, rgba(p.accent, 0));
  ctx.fillStyle = glow;
  ctx.fillRect(0, 0, f.width, f.height);
}

/** Mean of bins [from, to) as 0..1. */
function band(freq: Uint8Array, from: number, to: number): number {
  const end = Math.min(to, freq.length);
  if (end <= from) return 0;
  let sum = 0;
  for (let i = from; i < end; i++) sum += freq[i];
  return sum / (end - from) / 255;
}

const live = (f: Frame) => f.playing && f.freq !== null;

export interface Style {
  draw(ctx: Ctx, f: Frame, p: Palette): void;
}

export class Bars implements Style {
  private readonly levels: Float32Array;
  constructor(private readonly count = 72) {
    this.levels = new Float32Array(count);
  }

  /** The level each bar moves towards this frame, and how far it moves. */
  targets(f: Frame): { levels: Float32Array; rate: number } {
    const n = this.count;
    const out = new Float32Array(n);
    if (live(f)) {
      const bins = f.freq!.length;
      const start = (i: number) => Math.floor((i / n) ** 1.8 * 0.55 * bins);
      for (let i = 0; i < n; i++) {
        const from = start(i);
        const to = Math.max(from + 1, start(i + 1));
        out[i] = Math.max(0.06, band(f.freq!, from, to));
      }
      return { levels: out, rate: 0.35 };
    }
    const scale = f.playing ? 1 : 0.25;
    for (let i = 0; i < n; i++) {
      const x = i / n;
      const wave =
        (Math.sin(9 * x + 0.0021 * f.t) * 0.45 + Math.sin(17 * x - 0.0013 * f.t + 6.2 * f.progress) * 0.3 + Math.sin(3 * x + 0.0007 * f.t) * 0.25 + 1) / 2;
      out[i] = Math.max(0.08, wave) * scale;
    }
    return { levels: out, rate: 0.09 };
  }

  draw(ctx: Ctx, f: Frame, p: Palette): void {
    const { levels, rate } = this.targets(f);
    const slot = f.width / this.count;
    const gradient = ctx.createLinearGradient(0, f.height, 0, f.height * 0.5);
    gradient.addColorStop(0, p.barTop);
    gradient.addColorStop(1, p.barBottom);
    ctx.fillStyle = gradient;
    ctx.beginPath();
    for (let i = 0; i < this.count; i++) {
      this.levels[i] += (levels[i] - this.levels[i]) * rate;
      const h = Math.max(3, this.levels[i] * 0.42 * f.height);
      const w = slot * 0.64;
      ctx.roundRect(i * slot + (slot - w) / 2, f.height - h, w, h, 4);
    }
    ctx.fill();
  }
}

const AURORA_BANDS = [
  { speed: 0.00012, wave: 0.0016, base: 0.5, amp: 0.17, alpha: 0.16, phase: 0 },
  { speed: -0.00009, wave: 0.0023, base: 0.54, amp: 0.12, alpha: 0.12, phase: 2.1 },
  { speed: 0.00015, wave: 0.0011, base: 0.46, amp: 0.2, alpha: 0.1, phase: 4.2 },
  { speed: -0.00006, wave: 0.0032, base: 0.58, amp: 0.09, alpha: 0.08, phase: 1.1 },
];

export class Aurora implements Style {
  draw(ctx: Ctx, f: Frame, p: Palette): void {
    const energy = live(f) ? Math.max(0.15, band(f.freq!, 2, 512)) : 0.55 + 0.25 * Math.sin(0.0004 * f.t + 3 * f.progress);
    const { width: w, height: h, t } = f;
    ctx.save();
    ctx.globalCompositeOperation = 'lighter';
    for (const b of AURORA_BANDS) {
      const A = h * b.amp * (0.6 + 0.8 * energy);
      const drift = Math.sin(t * 0.00008 + b.phase) * 0.03 * h;
      const top = b.base * h + drift - A * 1.35;
      const fill = ctx.createLinearGradient(0, top, 0, h);
      fill.addColorStop(0, rgba(p.accent, b.alpha));
      fill.addColorStop(1, rgba(p.accent, 0));
      ctx.fillStyle = fill;
      ctx.beginPath();
      ctx.moveTo(0, h);
      for (let x = 0; x <= w + 6; x += 6) {
        const y = b.base * h + drift + Math.sin(x * b.wave + t * b.speed + b.phase) * A + Math.sin(x * b.wave * 2.7 - t * b.speed * 1.4) * A * 0.35;
        ctx.lineTo(x, y);
      }
      ctx.lineTo(w + 6, h);
      ctx.closePath();
      ctx.fill();
    }
    ctx.restore();
  }
}

const RING_IDLE = [
  { offset: 0, rate: 0.0012 },
  { offset: 1.7, rate: 0.0008 },
  { offset: 3.1, rate: 0.0016 },
];

export class Rings implements Style {
  /** Bass, mid and treble levels, 0..1. */
  levels(f: Frame): [number, number, number] {
    if (live(f)) return [band(f.freq!, 2, 24), band(f.freq!, 24, 130), band(f.freq!, 130, 512)];
    return RING_IDLE.map(({ offset, rate }) => 0.5 + 0.5 * Math.sin(f.t * rate + offset + 4 * f.progress)) as [number, number, number];
  }

  draw(ctx: Ctx, f: Frame, p: Palette): void {
    const levels = this.levels(f);
    const R = Math.min(f.width, f.height) / 2;
    const cx = f.width / 2;
    const cy = f.height / 2;
    for (let i = 0; i < 6; i++) {
      const k = i / 5;
      const e = levels[k < 0.45 ? 0 : k < 0.75 ? 1 : 2];
      const r = Math.max(4, R * (0.2 + 0.7 * k) + R * (0.05 + 0.12 * (1 - k)) * (0.35 + 0.9 * e) * Math.sin(0.0015 * f.t + 0.9 * i));
      ctx.lineWidth = 1.5 + 3.5 * (1 - k);
      ctx.strokeStyle = rgba(p.accent, 0.04 + 0.14 * (1 - k) * (0.3 + 0.7 * e));
      ctx.beginPath();
      ctx.arc(cx, cy, r, 0, Math.PI * 2);
      ctx.stroke();
    }
  }
}

export class Wave implements Style {
  /** The line's 201 values in -1..1. */
  values(f: Frame): Float32Array {
    const out = new Float32Array(201);
    const samples = live(f) ? f.wave : null;
    for (let i = 0; i <= 200; i++) {
      const x = i / 200;
      if (samples && samples.length > 0) {
        const s = samples[Math.floor(x * (samples.length - 1))];
        out[i] = ((s - 128) / 128) * 0.85;
      } else {
        out[i] = Math.sin(12 * x + 0.0025 * f.t) * 0.5 + Math.sin(21 * x - 0.0017 * f.t + 5 * f.progress) * 0.3 + Math.sin(5 * x + 0.0011 * f.t) * 0.2;
      }
    }
    return out;
  }

  draw(ctx: Ctx, f: Frame, p: Palette): void {
    const values = this.values(f);
    const mid = f.height * 0.78;
    const amp = f.height * 0.11;
    ctx.beginPath();
    for (let i = 0; i <= 200; i++) {
      const x = (i / 200) * f.width;
      const y = mid + values[i] * amp;
      if (i === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.save();
    ctx.lineWidth = 2.5;
    ctx.strokeStyle = p.barTop;
    ctx.shadowBlur = 16;
    ctx.shadowColor = rgba(p.accent, 0.55);
    ctx.stroke();
    ctx.restore();
    ctx.lineTo(f.width, f.height);
    ctx.lineTo(0, f.height);
    ctx.closePath();
    const fill = ctx.createLinearGradient(0, mid - amp, 0, f.height);
    fill.addColorStop(0, rgba(p.accent, 0.12));
    fill.addColorStop(1, rgba(p.accent, 0));
    ctx.fillStyle = fill;
    ctx.fill();
  }
}

/** The style by its setting's name; bars has fewer bars where WebKit draws slower. */
export function makeStyle(name: string, webkit: boolean): Style {
  switch (name) {
    case 'aurora':
      return new Aurora();
    case 'rings':
      return new Rings();
    case 'wave':
      return new Wave();
    default:
      return new Bars(webkit ? 48 : 72);
  }
}

/** WebKit web views that are not Chromium (the kiosk's WebKitGTK, Safari). */
export function isPlainWebKit(userAgent: string): boolean {
  return /AppleWebKit/.test(userAgent) && !/Chrome|Chromium|Edg\//.test(userAgent);
}
