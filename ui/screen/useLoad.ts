// The one way a screen loads data: keyed, cancellable, and never showing a stale answer. A
// load that failed is tried again by itself while its screen is shown, waiting longer each
// time, so a screen that met a short outage heals without anyone signing in again.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useViewActive } from './useViewActive';

/** The waits before each new try after a failure; the last one repeats. */
export const RETRY_DELAYS_MS = [2000, 4000, 8000, 16_000, 30_000] as const;

export const retryDelay = (failures: number) => RETRY_DELAYS_MS[Math.min(Math.max(failures, 1), RETRY_DELAYS_MS.length) - 1];

export type Outcome = 'pending' | 'ok' | 'failed';

/**
 * Tries again after a failure while the screen is `shown`, waiting longer after each
 * failure in a row. `attempt` keys the caller's load; `retry` tries now.
 */
export function useRetryWhileShown(outcome: Outcome, shown: boolean) {
  const [attempt, setAttempt] = useState(0);
  const failures = useRef(0);
  const retry = useCallback(() => setAttempt((n) => n + 1), []);
  useEffect(() => {
    if (outcome === 'ok') failures.current = 0;
    if (outcome === 'failed') failures.current++;
  }, [outcome]);
  useEffect(() => {
    if (outcome !== 'failed' || !shown) return;
    const timer = setTimeout(retry, retryDelay(failures.current));
    return () => clearTimeout(timer);
  }, [outcome, shown, attempt, retry]);
  return { attempt, retry };
}

export type Load<T> =
  | { status: 'loading'; data: T | undefined; error: null; reload: () => void }
  | { status: 'ready'; data: T; error: null; reload: () => void }
  | { status: 'error'; data: T | undefined; error: Error; reload: () => void };

export type LoadOptions = {
  /**
   * Load only while the view is on screen, again each time it is shown, and cancel what is
   * in flight when it is left.
   */
  whenActive?: boolean;
  /** False holds the load back (a missing input); the last data stays. */
  enabled?: boolean;
};

type Settled<T> = { status: 'loading' | 'ready' | 'error'; data: T | undefined; error: Error | null };

const asError = (e: unknown) => (e instanceof Error ? e : new Error(String(e)));

/**
 * Runs `loader` whenever `key` changes (and on reload), aborting the previous run. Data of
 * an earlier key stays visible while the next one loads, so lists do not blank and jump.
 */
export function useLoad<T>(key: string, loader: (signal: AbortSignal) => Promise<T>, options: LoadOptions = {}): Load<T> {
  const { whenActive = false, enabled = true } = options;
  const active = useViewActive();
  const run = enabled && (!whenActive || active);
  const [state, setState] = useState<Settled<T>>({ status: 'loading', data: undefined, error: null });
  const outcome: Outcome = state.status === 'error' ? 'failed' : state.status === 'ready' ? 'ok' : 'pending';
  const { attempt, retry } = useRetryWhileShown(outcome, run && active);
  const loaderRef = useRef(loader);
  loaderRef.current = loader;

  useEffect(() => {
    if (!run) return;
    const controller = new AbortController();
    setState((s) => (s.status === 'loading' ? s : { status: 'loading', data: s.data, error: null }));
    loaderRef.current(controller.signal).then(
      (data) => {
        if (controller.signal.aborted) return;
        setState({ status: 'ready', data, error: null });
      },
      (e: unknown) => {
        if (controller.signal.aborted) return;
        setState((s) => ({ status: 'error', data: s.data, error: asError(e) }));
      },
    );
    return () => controller.abort();
  }, [key, run, attempt]);

  return { ...state, reload: retry } as Load<T>;
}
