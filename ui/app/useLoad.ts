// The one way a screen loads data: keyed, cancellable, and never showing a stale answer.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useViewActive } from './useViewActive';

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
  const [attempt, setAttempt] = useState(0);
  const loaderRef = useRef(loader);
  loaderRef.current = loader;

  useEffect(() => {
    if (!run) return;
    const controller = new AbortController();
    setState((s) => (s.status === 'loading' ? s : { status: 'loading', data: s.data, error: null }));
    loaderRef.current(controller.signal).then(
      (data) => {
        if (!controller.signal.aborted) setState({ status: 'ready', data, error: null });
      },
      (e: unknown) => {
        if (!controller.signal.aborted) setState((s) => ({ status: 'error', data: s.data, error: asError(e) }));
      },
    );
    return () => controller.abort();
  }, [key, run, attempt]);

  const reload = useCallback(() => setAttempt((n) => n + 1), []);
  return { ...state, reload } as Load<T>;
}
