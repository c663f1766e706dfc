// Volume ramps on the one audio element. A crossfade is a fade-out of the ending song and
// then a fade-in of the next on the same element, never two streams at once.
import type { Features } from '../foundation/settings';

export const FADE_TICK_MS = 40;
export const SKIP_FADE_MS = 350;
export const SKIP_DELAY_MS = 380;

const DEFAULT_CROSSFADE_SEC = 3;

/** Seconds of crossfade: 0 when off, else the setting (3 when unset or 0) in 1..10. */
export function crossfadeSeconds(f: Pick<Features, 'crossfade' | 'crossfadeSec'>): number {
  if (f.crossfade !== true) return 0;
  const sec = typeof f.crossfadeSec === 'number' && Number.isFinite(f.crossfadeSec) ? f.crossfadeSec : 0;
  return Math.min(10, Math.max(1, Math.round(sec === 0 ? DEFAULT_CROSSFADE_SEC : sec)));
}

const unit = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

type VolumeHolder = { volume: number };

export class FadeController {
  /** A fade-out (crossfade or manual skip) is running or has run on the current song. */
  fadingOut = false;
  /** The next song start comes up by a ramp instead of at full volume. */
  fadeInPending = false;
  private rampTimer: ReturnType<typeof setInterval> | undefined;
  private skipTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly element: () => VolumeHolder | null,
    private readonly now: () => number = Date.now,
  ) {}

  get ramping(): boolean {
    return this.rampTimer !== undefined;
  }

  get skipPending(): boolean {
    return this.skipTimer !== undefined;
  }

  /** The fades own the element's volume for now; a volume change waits for them. */
  get busy(): boolean {
    return this.ramping || this.fadingOut || this.fadeInPending;
  }

  /**
   * Moves the volume linearly from where it stands to the target over `ms`. A target
   * given as a function is read at every tick, so a fade-in follows volume changes.
   */
  ramp(target: number | (() => number), ms: number): void {
    const el = this.element();
    const goal = () => unit(typeof target === 'function' ? target() : target);
    if (!el || !(ms > 0) || el.volume === goal()) return;
    this.stopRamp();
    const from = el.volume;
    const startedAt = this.now();
    this.rampTimer = setInterval(() => {
      const holder = this.element();
      if (!holder) return this.stopRamp();
      const progress = Math.min(1, Math.max(0, (this.now() - startedAt) / ms));
      holder.volume = progress >= 1 ? goal() : unit(from + (goal() - from) * progress);
      if (progress >= 1) this.stopRamp();
    }, FADE_TICK_MS);
  }

  beginFadeOut(ms: number): void {
    this.fadingOut = true;
    this.ramp(0, ms);
  }

  /** Fades out, then runs the skip, unless cancelled in between. */
  manualSkip(action: () => void): void {
    this.fadingOut = true;
    this.fadeInPending = true;
    this.ramp(0, SKIP_FADE_MS);
    this.cancelSkip();
    this.skipTimer = setTimeout(() => {
      this.skipTimer = undefined;
      action();
    }, SKIP_DELAY_MS);
  }

  cancelSkip(): void {
    clearTimeout(this.skipTimer);
    this.skipTimer = undefined;
  }

  cancel(): void {
    this.stopRamp();
    this.cancelSkip();
    this.fadingOut = false;
    this.fadeInPending = false;
  }

  /** Cancels everything and puts the element back at `volume` (0 when muted). */
  restore(volume: number): void {
    this.cancel();
    const el = this.element();
    if (el) el.volume = unit(volume);
  }

  private stopRamp(): void {
    clearInterval(this.rampTimer);
    this.rampTimer = undefined;
  }
}
