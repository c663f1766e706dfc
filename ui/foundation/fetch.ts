// HTTP requests with a deadline on the response head. Every part of the UI that talks HTTP
// goes through this, so that a server that never answers cannot hang a screen.

export const DEFAULT_TIMEOUT_MS = 15_000;

/** The deadline passed before the response head arrived. */
export class TimeoutError extends Error {
  readonly timeoutMs: number;
  constructor(timeoutMs: number) {
    super(`Request timed out after ${timeoutMs} ms`);
    this.name = 'TimeoutError';
    this.timeoutMs = timeoutMs;
  }
}

function abortError(signal: AbortSignal): unknown {
  if (signal.reason !== undefined) return signal.reason;
  const e = new Error('The operation was aborted.');
  e.name = 'AbortError';
  return e;
}

/**
 * fetch, aborted with a TimeoutError when no response head has arrived after `timeoutMs`.
 * The caller's signal (from `init`, else from a Request given as `input`) still aborts it,
 * the reading of the body included, so leaving a screen stops a large answer too.
 * Reading the body has no deadline. A timeout that is not a finite number above 0 means
 * no deadline.
 */
export async function fetchWithTimeout(
  input: RequestInfo | URL,
  init: RequestInit = {},
  timeoutMs: number = DEFAULT_TIMEOUT_MS,
): Promise<Response> {
  const callerSignal = init.signal ?? (typeof Request !== 'undefined' && input instanceof Request ? input.signal : undefined);
  if (callerSignal?.aborted) throw abortError(callerSignal);
  if (!(Number.isFinite(timeoutMs) && timeoutMs > 0)) return fetch(input, init);

  const deadline = new AbortController();
  const signal = callerSignal ? either(callerSignal, deadline.signal) : deadline.signal;
  const timer = setTimeout(() => deadline.abort(new TimeoutError(timeoutMs)), timeoutMs);
  try {
    return await fetch(input, { ...init, signal });
  } catch (e) {
    // Report why we aborted, not the fetch implementation's generic abort error.
    throw signal.aborted ? signal.reason : e;
  } finally {
    clearTimeout(timer);
  }
}

/** Aborted as soon as either is, with its reason. */
function either(a: AbortSignal, b: AbortSignal): AbortSignal {
  if (typeof AbortSignal.any === 'function') return AbortSignal.any([a, b]);
  const both = new AbortController();
  const forward = (from: AbortSignal) => () => both.abort(from === a ? abortError(a) : from.reason);
  a.addEventListener('abort', forward(a), { once: true });
  b.addEventListener('abort', forward(b), { once: true });
  return both.signal;
}
