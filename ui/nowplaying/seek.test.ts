import { describe, expect, it } from 'vitest';
import { currentLine, pendingHolds, seekTarget, timeText, volumeIcon } from './seek';

describe('the now-playing bar arithmetic', () => {
  it.each([
    [0, '0:00'],
    [59.9, '0:59'],
    [61, '1:01'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [-1, '0:00'],
    [Number.NaN, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
  ])('time %s reads %s', (s, text) => expect(timeText(s)).toBe(text));

  it.each([
    // x, left, width, length -> target: the thumb's half width at each end is dead space
    [100, 100, 326, 200, 0],
    [113, 100, 326, 200, 0],
    [263, 100, 326, 200, 100],
    [413, 100, 326, 200, 200],
    [500, 100, 326, 200, 200],
    [138, 100, 326, 183.3, 15.3],
    [150, 100, 20, 100, 0], // a slider narrower than its thumb
  ])('a pointer at %s on a slider at %s wide %s over %s s seeks to %s', (x, left, width, length, target) =>
    expect(seekTarget(x, left, width, length)).toBe(target),
  );

  it('keeps a pending seek until the position is within a second of it, at most 1.2 s', () => {
    const p = { target: 60, since: 1000 };
    expect(pendingHolds(p, 10, 1100)).toBe(true);
    expect(pendingHolds(p, 59.2, 1100)).toBe(false);
    expect(pendingHolds(p, 10, 2200)).toBe(false);
    expect(pendingHolds(null, 10, 1100)).toBe(false);
  });

  it.each([
    [0.8, false, 'volumeHigh'],
    [0.5, false, 'volumeHigh'],
    [0.49, false, 'volumeLow'],
    [0, false, 'volumeMute'],
    [0.9, true, 'volumeMute'],
  ])('volume %s muted %s shows %s', (v, m, icon) => expect(volumeIcon(v, m)).toBe(icon));

  it('picks the last synced line at or before the position, none before the first', () => {
    const lines = [{ time: 5000 }, { time: 10000 }, { time: 10000 }, { time: 20000 }];
    expect([0, 4.9, 5, 9.99, 10, 19, 25].map((p) => currentLine(lines, p))).toEqual([-1, -1, 0, 0, 2, 2, 3]);
    expect(currentLine([], 3)).toBe(-1);
  });
});
