import { describe, expect, it } from 'vitest';
import { autoScrollStep, draggedRows, dropIndex } from './queue_drag';

describe('queue drag', () => {
  it.each([
    [5, 0],
    [30, 1],
    [55, 2],
    [200, 3],
  ])('a pointer at %s drops at %s among rows centred at 20, 40, 60', (y, at) => expect(dropIndex([20, 40, 60], y)).toBe(at));

  it.each([
    [300, 0],
    [156, 0],
    [128, -(28 / 56) * 24 - 4],
    [100, -28],
    [90, -28],
    [472, (28 / 56) * 24 + 4],
    [500, 28],
  ])('a pointer at %s in a list from 100 to 500 scrolls %s px a frame', (y, step) => expect(autoScrollStep(y, 100, 500)).toBeCloseTo(step));

  it('drags the whole selection in queue order when the pressed row is selected, else that row', () => {
    expect(draggedRows(new Set([4, 1, 2]), 2)).toEqual([1, 2, 4]);
    expect(draggedRows(new Set([4, 1]), 3)).toEqual([3]);
  });
});
