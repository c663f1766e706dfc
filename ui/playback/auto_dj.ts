// Auto DJ: when the queue runs dry the kiosk keeps playing the starred songs.
//
//   autoDjCanRun(engineAutoDj, settingAutoDj, favorites)
//       true while the player's Auto DJ state and the setting are both on and at least
//       one favourite exists
//   pickAutoDjSong(favorites, queue = [], random = Math.random)
//       a favourite whose id is not in the queue, uniformly at random; any favourite when
//       all are queued (pass no queue when starting from an empty one); undefined when
//       there are no favourites
import type { Song } from '../library/types';

export function autoDjCanRun(engineAutoDj: boolean, settingAutoDj: boolean, favorites: readonly Song[]): boolean {
  return engineAutoDj && settingAutoDj && favorites.length > 0;
}

export function pickAutoDjSong(
  favorites: readonly Song[],
  queue: readonly Song[] = [],
  random: () => number = Math.random,
): Song | undefined {
  const queued = new Set(queue.map((s) => s.id));
  const fresh = favorites.filter((s) => !queued.has(s.id));
  return pickOne(fresh.length > 0 ? fresh : favorites, random);
}

function pickOne<T>(items: readonly T[], random: () => number): T | undefined {
  if (items.length === 0) return undefined;
  const r = random();
  // A source that strays outside [0, 1) still lands on an item.
  const i = Number.isFinite(r) ? Math.floor(r * items.length) : 0;
  return items[Math.min(items.length - 1, Math.max(0, i))];
}
