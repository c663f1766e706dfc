import { createContext, useCallback, useContext, useSyncExternalStore, type ReactNode } from 'react';
import { useSyncExternalStoreWithSelector } from 'use-sync-external-store/with-selector';
import { currentLyricsOf, type CurrentLyrics } from './current_lyrics';
import type { PlayerEngine } from './player_engine';
import type { PlayerOperations, PlayerState } from './player_types';

const EngineContext = createContext<PlayerEngine | null>(null);

/**
 * Hands every screen the one engine the composition root made. It never makes, starts or
 * stops one, so a remounted tree (an area's "Try again", a hot reload) finds the same
 * player, still in control of its audio element.
 */
export function PlayerProvider({ engine, children }: { engine: PlayerEngine; children: ReactNode }) {
  return <EngineContext.Provider value={engine}>{children}</EngineContext.Provider>;
}

export function usePlayerEngine(): PlayerEngine {
  const engine = useContext(EngineContext);
  if (!engine) throw new Error('the player hooks need a PlayerProvider above them');
  return engine;
}

/**
 * One value from the player's state. The caller re-renders only when that value changes
 * (compared with Object.is, or `isEqual`, such as `shallowEqual` for a picked object).
 */
export function usePlayerState<T>(selector: (state: PlayerState) => T, isEqual?: (a: T, b: T) => boolean): T {
  const engine = usePlayerEngine();
  return useSyncExternalStoreWithSelector(engine.subscribe, engine.getSnapshot, engine.getSnapshot, selector, isEqual);
}

/** The player's operations: the same object on every render, so using them costs no re-render. */
export function usePlayerActions(): PlayerOperations {
  return usePlayerEngine();
}

/**
 * Seconds into the current song or station, re-rendering a few times a second while it
 * plays. Anything that moves every frame reads `position()` in requestAnimationFrame instead.
 */
export function usePlaybackPosition(): number {
  const engine = usePlayerEngine();
  const subscribe = useCallback(
    (listener: () => void) => {
      const a = engine.subscribe(listener);
      const b = engine.subscribePosition(listener);
      return () => {
        a();
        b();
      };
    },
    [engine],
  );
  return useSyncExternalStore(subscribe, engine.position);
}

/** Same keys with Object.is-equal values. */
export function shallowEqual<T>(a: T, b: T): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every(
    (k) => Object.prototype.hasOwnProperty.call(b, k) && Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]),
  );
}

/** The current song's lyrics, fetched once per song for every part of the screen that shows them. */
export function useCurrentLyrics(): CurrentLyrics {
  const store = currentLyricsOf(usePlayerEngine());
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}
