import { useCallback, useRef, useState } from 'react';
import { GHOST_TAP_MS } from '../screen/navigation';
import type { Song } from '../library/types';

export const songKeyOf = (s: Song) => `${s.source ?? 'navidrome'}\u0000${s.id}`;

/**
 * Tap toggles a song in the selection; a second tap on the same song within 350 ms takes it
 * out again and plays it alone, leaving the rest selected.
 */
const clock = () => performance.now();

export function useSongSelection(playAlone: (song: Song) => void, now: () => number = clock) {
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const lastTap = useRef<{ key: string; at: number } | null>(null);

  const tap = useCallback(
    (song: Song) => {
      const key = songKeyOf(song);
      const at = now();
      const double = lastTap.current?.key === key && at - lastTap.current.at < GHOST_TAP_MS;
      lastTap.current = double ? null : { key, at };
      setSelected((s) => {
        const next = new Set(s);
        if (double || next.has(key)) next.delete(key);
        else next.add(key);
        return next;
      });
      if (double) playAlone(song);
    },
    [playAlone, now],
  );
  const clear = useCallback(() => setSelected(new Set()), []);
  const pick = useCallback((songs: readonly Song[]) => songs.filter((s) => selected.has(songKeyOf(s))), [selected]);
  return { selected, tap, clear, pick };
}
