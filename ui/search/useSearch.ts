import { startTransition, useEffect, useState } from 'react';
import { runSearchPass, type SearchOutcome, type SearchSources } from './search_pass';

/** Quiet time after an edit before a pass runs. */
export const SEARCH_DEBOUNCE_MS = 350;

export type SearchState = {
  /** The query the shown results answer; '' before any. */
  query: string;
  outcome: SearchOutcome | null;
  /** A pass is waiting or running for the latest query. */
  searching: boolean;
};

const IDLE: SearchState = { query: '', outcome: null, searching: false };

/**
 * Runs one pass per settled query. An edit during the quiet time cancels the pass; a newer
 * query aborts the older request, and an answer for anything but the latest query is dropped.
 * The results stay as they are while the next pass runs.
 */
export function useSearch(sources: SearchSources, text: string, delay = SEARCH_DEBOUNCE_MS): SearchState {
  const [state, setState] = useState<SearchState>(IDLE);
  const query = text.trim();
  useEffect(() => {
    if (!query) {
      setState(IDLE);
      return;
    }
    setState((s) => (s.searching ? s : { ...s, searching: true }));
    const abort = new AbortController();
    const timer = setTimeout(() => {
      // One source's answer shows while the other is still out; the pass is not over.
      const partial = (outcome: SearchOutcome) => {
        if (!abort.signal.aborted) startTransition(() => setState({ query, outcome, searching: true }));
      };
      runSearchPass(query, sources, abort.signal, partial).then(
        (outcome) => {
          if (abort.signal.aborted) return;
          // Drawing the results may take a frame or two; typing goes first.
          startTransition(() => setState({ query, outcome, searching: false }));
        },
        () => {
          // Only an abort rejects, and an aborted pass has nothing to show.
        },
      );
    }, delay);
    return () => {
      clearTimeout(timer);
      abort.abort();
    };
  }, [query, sources, delay]);
  return state;
}
