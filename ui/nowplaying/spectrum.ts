// The live spectrum of the player's element for the screensaver. Where the engine can
// capture the element as a stream (Chromium), the stream feeds an analyser of its own;
// where it cannot (WebKitGTK) the element is routed once through an audio context for its
// whole life, to the speakers and, while a screensaver is open, to an analyser beside them.
// A spectrum the page is not allowed to read stays silent; after four silent checks in a
// row it is given up and the styles draw their idle animation.

import { markRouted } from '../playback/audio_routing';

export const FFT_SIZE = 2048;
export const SMOOTHING = 0.82;
export const CHECK_MS = 75;
export const SILENT_CHECKS = 4;

type Capturable = HTMLMediaElement & { captureStream?: () => MediaStream; mozCaptureStream?: () => MediaStream };

export type AudioApi = { AudioContext?: typeof AudioContext };

// An element can be routed into a context only once, and then plays only through it.
const routed = new WeakMap<HTMLMediaElement, { ctx: AudioContext; source: MediaElementAudioSourceNode }>();

export class Spectrum {
  readonly freq: Uint8Array<ArrayBuffer>;
  readonly wave: Uint8Array<ArrayBuffer>;
  private silent = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  private open = true;

  constructor(
    private readonly analyser: AnalyserNode,
    private readonly element: HTMLMediaElement,
    private readonly release: () => void,
  ) {
    this.freq = new Uint8Array(analyser.frequencyBinCount);
    this.wave = new Uint8Array(analyser.fftSize);
    this.timer = setInterval(() => this.check(), CHECK_MS);
  }

  /** Whether there is a spectrum to draw; false once given up or closed. */
  get live(): boolean {
    return this.open;
  }

  /** Reads this frame's data; false when there is none. */
  sample(): boolean {
    if (!this.open) return false;
    this.analyser.getByteFrequencyData(this.freq);
    this.analyser.getByteTimeDomainData(this.wave);
    return true;
  }

  private check(): void {
    if (!this.open || this.element.paused) return;
    this.analyser.getByteFrequencyData(this.freq);
    let sum = 0;
    for (const v of this.freq) sum += v;
    this.silent = sum === 0 ? this.silent + 1 : 0;
    if (this.silent >= SILENT_CHECKS) this.close();
  }

  close(): void {
    if (!this.open) return;
    this.open = false;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.release();
  }
}

function analyserOn(ctx: AudioContext): AnalyserNode {
  const analyser = ctx.createAnalyser();
  analyser.fftSize = FFT_SIZE;
  analyser.smoothingTimeConstant = SMOOTHING;
  return analyser;
}

/** A spectrum of the element, or null where the engine offers no way to one. */
export function openSpectrum(element: HTMLMediaElement, api: AudioApi = globalThis as AudioApi): Spectrum | null {
  const Ctx = api.AudioContext;
  if (!Ctx) return null;
  const el = element as Capturable;
  const capture = el.captureStream ?? el.mozCaptureStream;
  try {
    if (capture) {
      const ctx = new Ctx();
      const stream = capture.call(el);
      const source = ctx.createMediaStreamSource(stream);
      const analyser = analyserOn(ctx);
      source.connect(analyser);
      return new Spectrum(analyser, element, () => {
        source.disconnect();
        for (const track of stream.getTracks()) track.stop();
        void ctx.close();
      });
    }
    let route = routed.get(element);
    // A cross-origin stream the page may not read comes out of an audio source as silence,
    // at the speakers too: only an element in CORS mode is ever routed.
    if (!route && element.crossOrigin !== 'anonymous') return null;
    if (!route) {
      const ctx = new Ctx();
      const source = ctx.createMediaElementSource(element);
      source.connect(ctx.destination);
      route = { ctx, source };
      routed.set(element, route);
      markRouted(element);
    }
    const { ctx, source } = route;
    if (ctx.state === 'suspended') void ctx.resume();
    const analyser = analyserOn(ctx);
    source.connect(analyser);
    // The context stays: the element plays through it for the rest of its life.
    return new Spectrum(analyser, element, () => source.disconnect(analyser));
  } catch {
    return null;
  }
}
