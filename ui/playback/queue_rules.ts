// How the play queue and its current index change under the queue panel's edits. The
// queue holds the song now playing and the songs after it; entries before the current
// one exist only when a song was started out of order.
import type { Song } from '../library/types';

export type QueuePosition = { queue: readonly Song[]; currentIndex: number };

/**
 * What became of the current entry: still current (`kept`), replaced by the entry that
 * followed it (`next`), or gone with nothing after it (`stopped`, index -1).
 */
export type QueueEdit = QueuePosition & { outcome: 'kept' | 'next' | 'stopped' };

/** Identifies a song across sources: its source ("navidrome" when absent), NUL, its id. */
export function songKey(song: Pick<Song, 'id' | 'source'>): string {
  return `${song.source ?? 'navidrome'}\0${song.id}`;
}

export function currentOf(queue: readonly Song[], index: number): Song | null {
  return Number.isInteger(index) && index >= 0 && index < queue.length ? queue[index] : null;
}

const inside = (queue: readonly unknown[], i: number) => Number.isInteger(i) && i >= 0 && i < queue.length;

/** The whole numbers inside the queue, each once, ascending. */
function validIndexes(queue: readonly unknown[], indexes: readonly number[]): number[] {
  return [...new Set(indexes.filter((i) => inside(queue, i)))].sort((a, b) => a - b);
}

/** Null when nothing changes. */
export function removeOne({ queue, currentIndex }: QueuePosition, i: number): QueueEdit | null {
  if (!inside(queue, i)) return null;
  const rest = queue.filter((_, k) => k !== i);
  if (i < currentIndex) return { queue: rest, currentIndex: currentIndex - 1, outcome: 'kept' };
  if (i > currentIndex) return { queue: rest, currentIndex, outcome: 'kept' };
  return currentIndex < rest.length
    ? { queue: rest, currentIndex, outcome: 'next' }
    : { queue: rest, currentIndex: -1, outcome: 'stopped' };
}

/**
 * The queue once the current entry has finished and left it, with the index of the entry
 * to start: the one that followed it, else the first of those before it (entries skipped
 * over by a start out of order still wait to be played). Null when nothing else is queued.
 */
export function afterCurrent({ queue, currentIndex }: QueuePosition): QueuePosition | null {
  if (!inside(queue, currentIndex) || queue.length < 2) return null;
  const rest = queue.filter((_, k) => k !== currentIndex);
  return { queue: rest, currentIndex: currentIndex < rest.length ? currentIndex : 0 };
}

/** Null when no index counts. */
export function removeMany({ queue, currentIndex }: QueuePosition, indexes: readonly number[]): QueueEdit | null {
  const gone = validIndexes(queue, indexes);
  if (gone.length === 0) return null;
  const drop = new Set(gone);
  const rest = queue.filter((_, k) => !drop.has(k));
  if (drop.has(currentIndex)) return { queue: rest, currentIndex: -1, outcome: 'stopped' };
  const before = currentIndex < 0 ? 0 : gone.filter((i) => i < currentIndex).length;
  return { queue: rest, currentIndex: currentIndex - before, outcome: 'kept' };
}

/** Null when either index is outside the queue or they are equal. */
export function moveItem({ queue, currentIndex }: QueuePosition, from: number, to: number): QueuePosition | null {
  if (!inside(queue, from) || !inside(queue, to) || from === to) return null;
  const next = [...queue];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  let index = currentIndex;
  if (from === currentIndex) index = to;
  else if (from < currentIndex && to >= currentIndex) index = currentIndex - 1;
  else if (from > currentIndex && to <= currentIndex) index = currentIndex + 1;
  return { queue: next, currentIndex: index };
}

/**
 * Takes the entries out in queue order and puts them back as one block at `target`
 * (a position in the queue as it stood, clamped to 0..length). Null when no index counts.
 */
export function moveGroup(
  { queue, currentIndex }: QueuePosition,
  indexes: readonly number[],
  target: number,
): QueuePosition | null {
  const taken = validIndexes(queue, indexes);
  if (taken.length === 0) return null;
  const at = Math.min(queue.length, Math.max(0, Number.isFinite(target) ? Math.trunc(target) : 0));
  const insertAt = at - taken.filter((i) => i < at).length;
  const drop = new Set(taken);
  const rest = queue.filter((_, k) => !drop.has(k));
  const next = [...rest.slice(0, insertAt), ...taken.map((i) => queue[i]), ...rest.slice(insertAt)];

  let index = currentIndex;
  if (currentIndex >= 0) {
    if (drop.has(currentIndex)) {
      index = insertAt + taken.indexOf(currentIndex);
    } else {
      const inRest = currentIndex - taken.filter((i) => i < currentIndex).length;
      index = inRest < insertAt ? inRest : inRest + taken.length;
    }
  }
  return { queue: next, currentIndex: index };
}

/** A uniformly shuffled copy (Fisher–Yates). */
export function shuffle<T>(items: readonly T[], random: () => number = Math.random): T[] {
  const out = [...items];
  for (let i = out.length - 1; i > 0; i--) {
    const r = random();
    const j = Math.min(i, Math.max(0, Math.floor((Number.isFinite(r) ? r : 0) * (i + 1))));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}
