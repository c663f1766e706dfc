import { describe, expect, it } from 'vitest';
import { moveGroup, moveItem, removeMany, removeOne, type QueuePosition } from './queue_rules';
import { ids, songs } from './engine_fixture';

const at = (queue: string, currentIndex: number): QueuePosition => ({ queue: songs(queue), currentIndex });
const shown = (r: QueuePosition | null) => r && { queue: ids(r.queue), currentIndex: r.currentIndex };

describe('removeOne', () => {
  it.each([
    ['before the current entry', 'a b c d', 2, 0, 'b c d', 1, 'kept'],
    ['after the current entry', 'a b c d', 2, 3, 'a b c', 2, 'kept'],
    ['the current entry, others after it', 'a b c d', 2, 2, 'a b d', 2, 'next'],
    ['the current entry, last', 'a b c d', 3, 3, 'a b c', -1, 'stopped'],
    ['with nothing current', 'a b c d', -1, 0, 'b c d', -1, 'kept'],
  ])('%s', (_, queue, current, i, after, index, outcome) => {
    const r = removeOne(at(queue, current), i);
    expect({ ...shown(r), outcome: r?.outcome }).toEqual({ queue: after, currentIndex: index, outcome });
  });

  it.each([-1, 4, 1.5, Number.NaN])('ignores index %s', (i) => {
    expect(removeOne(at('a b c d', 1), i)).toBeNull();
  });
});

describe('removeMany', () => {
  it.each([
    ['counts whole numbers inside the queue once', 'a b c d e', 3, [0, 2, 2, 9, 1.5, -1], 'b d e', 1, 'kept'],
    ['stops when the current entry goes', 'a b c d e', 1, [3, 1], 'a c e', -1, 'stopped'],
    ['entries after the current one', 'a b c d e', 1, [4, 2], 'a b d', 1, 'kept'],
  ])('%s', (_, queue, current, indexes, after, index, outcome) => {
    const r = removeMany(at(queue, current), indexes);
    expect({ ...shown(r), outcome: r?.outcome }).toEqual({ queue: after, currentIndex: index, outcome });
  });

  it('ignores a list without usable indexes', () => {
    expect(removeMany(at('a b', 0), [5, -2, 0.5])).toBeNull();
  });
});

// Current entry is "c" at 2 in every row; it must stay the current entry after the move.
describe('moveQueueItem and moveQueueGroup keep the current entry current', () => {
  it.each([
    ['item: the current one forward', 'item', [2], 0, 'c a b d e', 0],
    ['item: from before to after it', 'item', [0], 3, 'b c d a e', 1],
    ['item: from before onto it', 'item', [0], 2, 'b c a d e', 1],
    ['item: from after to before it', 'item', [4], 1, 'a e b c d', 3],
    ['item: from after onto it', 'item', [4], 2, 'a b e c d', 3],
    ['item: both after it', 'item', [3], 4, 'a b c e d', 2],
    ['group: around the current entry', 'group', [0, 4], 2, 'b a e c d', 3],
    ['group: holding the current entry', 'group', [3, 2], 0, 'c d a b e', 0],
    ['group: target past the end is clamped', 'group', [1, 9, 1], 99, 'a c d e b', 1],
    ['group: negative target', 'group', [4], -3, 'e a b c d', 3],
  ])('%s', (_, kind, from, to, after, index) => {
    const before = at('a b c d e', 2);
    const r = kind === 'item' ? moveItem(before, from[0], to) : moveGroup(before, from, to);
    expect(shown(r)).toEqual({ queue: after, currentIndex: index });
    expect(r!.queue[r!.currentIndex]).toBe(before.queue[2]);
  });

  it.each([
    ['item to itself', () => moveItem(at('a b c', 1), 1, 1)],
    ['item from outside', () => moveItem(at('a b c', 1), 3, 0)],
    ['item to outside', () => moveItem(at('a b c', 1), 0, -1)],
    ['group of nothing usable', () => moveGroup(at('a b c', 1), [7, 0.5], 0)],
  ])('does nothing: %s', (_, run) => {
    expect(run()).toBeNull();
  });
});
