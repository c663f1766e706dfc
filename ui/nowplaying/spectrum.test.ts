import { afterEach, describe, expect, it, vi } from 'vitest';
import { CHECK_MS, openSpectrum } from './spectrum';
import { lyricWindow } from './Screensaver';

/** An audio context whose analyser hears `level` in every bin. */
function fakeAudio(level: { value: number }) {
  const calls: string[] = [];
  class FakeContext {
    state = 'running';
    createAnalyser() {
      return {
        fftSize: 0,
        smoothingTimeConstant: 0,
        get frequencyBinCount() {
          return this.fftSize / 2;
        },
        getByteFrequencyData: (a: Uint8Array) => a.fill(level.value),
        getByteTimeDomainData: (a: Uint8Array) => a.fill(128),
      };
    }
    createMediaStreamSource() {
      calls.push('stream source');
      return { connect: () => calls.push('connect'), disconnect: () => calls.push('disconnect') };
    }
    createMediaElementSource() {
      calls.push('element source');
      return { connect: (n: unknown) => calls.push(n === this.destination ? 'to speakers' : 'to analyser'), disconnect: () => calls.push('disconnect analyser') };
    }
    destination = {};
    close() {
      calls.push('close');
      return Promise.resolve();
    }
    resume() {
      return Promise.resolve();
    }
  }
  return { api: { AudioContext: FakeContext as unknown as typeof AudioContext }, calls };
}

const element = (capture: boolean, crossOrigin: string | null = 'anonymous') =>
  ({ paused: false, crossOrigin, ...(capture ? { captureStream: () => ({ getTracks: () => [] }) } : {}) }) as unknown as HTMLMediaElement;

afterEach(() => vi.useRealTimers());

describe('the live spectrum', () => {
  it('gives up after four silent checks in a row, and only then', () => {
    vi.useFakeTimers();
    const level = { value: 0 };
    const { api, calls } = fakeAudio(level);
    const s = openSpectrum(element(true), api)!;
    vi.advanceTimersByTime(CHECK_MS * 3);
    level.value = 9; // sound again: the count starts over
    vi.advanceTimersByTime(CHECK_MS);
    level.value = 0;
    vi.advanceTimersByTime(CHECK_MS * 3);
    expect(s.live).toBe(true);
    expect(s.sample()).toBe(true);
    vi.advanceTimersByTime(CHECK_MS);
    expect(s.live).toBe(false);
    expect(s.sample()).toBe(false);
    expect(calls).toEqual(['stream source', 'connect', 'disconnect', 'close']);
  });

  it('routes an element that cannot be captured once for its life, never closing its context', () => {
    const { api, calls } = fakeAudio({ value: 5 });
    const el = element(false);
    openSpectrum(el, api)!.close();
    openSpectrum(el, api)!.close();
    expect(calls).toEqual(['element source', 'to speakers', 'to analyser', 'disconnect analyser', 'to analyser', 'disconnect analyser']);
  });

  it('is none without an audio context, and never routes an element the page may not read', () => {
    expect(openSpectrum(element(true), {})).toBeNull();
    const { api, calls } = fakeAudio({ value: 5 });
    expect(openSpectrum(element(false, null), api)).toBeNull();
    expect(calls).toEqual([]);
  });
});

describe('the screensaver lyrics window', () => {
  const lines = Array.from({ length: 12 }, (_, i) => ({ time: i * 1000, text: `L${i}` }));
  it.each([
    [true, 5, 2],
    [true, 1, 0],
    [true, -1, 0],
    [false, 5, 0],
  ])('synced %s at line %s starts at %s and shows seven lines', (synced, line, start) => {
    const w = lyricWindow({ synced, lines }, line);
    expect(w.start).toBe(start);
    expect(w.lines.map((l) => l.text)).toEqual(lines.slice(start, start + 7).map((l) => l.text));
  });
});
