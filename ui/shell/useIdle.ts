import { useEffect, useRef } from 'react';
import { storedDebugIdleMs } from '../foundation/settings';

export const IDLE_CHECK_MS = 5000;

/** "vx:debug.idleMs" when above 0, else max(5, idleSec) seconds. */
export function idleLimitMs(idleSec: number): number {
  const debug = storedDebugIdleMs.read();
  if (debug !== undefined && debug > 0) return debug;
  return Math.max(5, idleSec) * 1000;
}

const ACTIVITY = ['pointerdown', 'pointermove', 'keydown', 'wheel', 'touchstart'] as const;

/** Calls `onIdle` at the first check after `limitMs` without any input, while enabled. */
export function useIdle(enabled: boolean, limitMs: number, idleNow: boolean, onIdle: () => void): void {
  const onIdleRef = useRef(onIdle);
  onIdleRef.current = onIdle;
  const idleNowRef = useRef(idleNow);
  idleNowRef.current = idleNow;

  useEffect(() => {
    if (!enabled) return;
    let last = Date.now();
    const touch = () => {
      last = Date.now();
    };
    for (const type of ACTIVITY) window.addEventListener(type, touch, { capture: true, passive: true });
    const timer = setInterval(() => {
      if (!idleNowRef.current && Date.now() - last > limitMs) onIdleRef.current();
    }, IDLE_CHECK_MS);
    return () => {
      clearInterval(timer);
      for (const type of ACTIVITY) window.removeEventListener(type, touch, { capture: true });
    };
  }, [enabled, limitMs]);
}
