// Search of the Radio Browser community directory: one query by name and a few by tag,
// run at once, each trying the directory's mirrors in order within its own deadline;
// the working stations of all answers are merged and ranked by popularity.
import { fetchWithTimeout, TimeoutError } from '../foundation/fetch';
import { EXCLUDED_STREAM_DOMAIN, RADIO_BROWSER_MIRRORS } from './directory_hosts';

export const REQUEST_TIMEOUT_MS = 4000;
export const PLAN_DEADLINE_MS = 7000;
const MAX_TAG_PLANS = 6;
const USER_AGENT = 'Vellumox kiosk';
const UNREACHABLE = 'RadioBrowser unreachable';
const DEADLINE_EXCEEDED = 'RadioBrowser search deadline exceeded';

/** A directory entry with the members the UI uses; missing texts are '', numbers 0. */
export type DirectoryStation = {
  stationuuid: string;
  name: string;
  url: string;
  url_resolved: string;
  lastcheckok: number;
  clickcount: number;
  country: string;
  language: string;
  codec: string;
  bitrate: number;
  tags: string;
};

export type DirectoryPlan = { name: string } | { tag: string };

export type DirectorySearchOptions = {
  /** Directory base addresses, tried in order. */
  mirrors?: readonly string[];
  /** Cancels every query of the search. */
  signal?: AbortSignal;
};

const normalise = (s: string) => s.trim().toLowerCase().replace(/\s+/g, ' ');

/** Tag spellings to try for a search text, most specific first. */
export function directoryTagVariants(text: string): string[] {
  const variants: string[] = [];
  const add = (candidate: string) => {
    const v = normalise(candidate);
    if (Array.from(v).length >= 2 && !variants.includes(v)) variants.push(v);
  };
  const pieces = text
    .toLowerCase()
    .split(/[/|,;]+/)
    .map((p) => p.trim())
    .filter((p) => p !== '');
  const wordsOf = (piece: string) => piece.split(/[\s\-_]+/).filter((w) => w !== '');
  for (const piece of pieces) {
    add(piece);
    add(wordsOf(piece).join(' '));
    add(wordsOf(piece).join(''));
  }
  for (const piece of pieces) wordsOf(piece).forEach(add);
  return variants;
}

/** The name query, then up to six tag queries; for a trimmed, non-empty text. */
export function directoryPlans(text: string): DirectoryPlan[] {
  return [{ name: text }, ...directoryTagVariants(text).slice(0, MAX_TAG_PLANS).map((tag) => ({ tag }))];
}

function searchPath(plan: DirectoryPlan, pageSize: number): string {
  const params: Array<[string, string]> = [
    ['limit', String(pageSize)],
    ['hidebroken', 'true'],
    ['order', 'clickcount'],
    ['reverse', 'true'],
    ...('name' in plan
      ? [['name', plan.name] as [string, string]]
      : [['tagList', plan.tag] as [string, string], ['tagExact', 'true'] as [string, string]]),
  ];
  const query = params.map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
  return `/json/stations/search?${query}`;
}

/** Reads the body; an abort of `signal` cancels the read and with it the connection. */
async function readBody(res: Response, signal: AbortSignal): Promise<string> {
  if (!res.body) return '';
  const reader = res.body.getReader();
  const cancel = () => void reader.cancel(signal.reason).catch(() => {});
  signal.addEventListener('abort', cancel, { once: true });
  try {
    const decoder = new TextDecoder();
    let text = '';
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return text + decoder.decode();
      text += decoder.decode(value, { stream: true });
    }
  } finally {
    signal.removeEventListener('abort', cancel);
  }
}

/** One mirror: its time limit covers the whole answer, so a body that stalls gives way to the next mirror. */
async function askMirror(url: string, plan: AbortSignal): Promise<unknown[]> {
  const mirror = new AbortController();
  const timer = setTimeout(() => mirror.abort(new TimeoutError(REQUEST_TIMEOUT_MS)), REQUEST_TIMEOUT_MS);
  const onPlanAbort = () => mirror.abort(plan.reason);
  if (plan.aborted) onPlanAbort();
  else plan.addEventListener('abort', onPlanAbort, { once: true });
  try {
    const res = await fetchWithTimeout(url, { headers: { 'User-Agent': USER_AGENT }, signal: mirror.signal }, REQUEST_TIMEOUT_MS);
    if (!res.ok) {
      void res.body?.cancel().catch(() => {});
      throw new Error(`RadioBrowser ${res.status}`);
    }
    const text = await readBody(res, mirror.signal);
    if (mirror.signal.aborted) throw mirror.signal.reason;
    const body: unknown = JSON.parse(text);
    if (!Array.isArray(body)) throw new Error('RadioBrowser answer is not a station list');
    return body;
  } finally {
    clearTimeout(timer);
    plan.removeEventListener('abort', onPlanAbort);
  }
}

async function askMirrors(path: string, mirrors: readonly string[], signal: AbortSignal): Promise<unknown[]> {
  let lastError: unknown = new Error(UNREACHABLE);
  for (const mirror of mirrors) {
    try {
      return await askMirror(mirror.replace(/\/+$/, '') + path, signal);
    } catch (e) {
      if (signal.aborted) throw signal.reason;
      lastError = e;
    }
  }
  throw lastError;
}

/** One plan against the mirrors, given up (and its request aborted) at the deadline or when the caller leaves. */
async function runPlan(path: string, mirrors: readonly string[], caller?: AbortSignal): Promise<unknown[]> {
  const plan = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  let onLeave: (() => void) | undefined;
  const stop = new Promise<never>((_, reject) => {
    const give = (e: unknown) => {
      plan.abort(e);
      reject(e);
    };
    timer = setTimeout(() => give(new Error(DEADLINE_EXCEEDED)), PLAN_DEADLINE_MS);
    onLeave = () => give(caller!.reason);
    if (caller?.aborted) onLeave();
    else caller?.addEventListener('abort', onLeave, { once: true });
  });
  try {
    return await Promise.race([askMirrors(path, mirrors, plan.signal), stop]);
  } finally {
    clearTimeout(timer);
    if (onLeave) caller?.removeEventListener('abort', onLeave);
  }
}

const textOf = (v: unknown) => (typeof v === 'string' ? v : '');
const numberOf = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function asStation(entry: Record<string, unknown>): DirectoryStation {
  return {
    stationuuid: textOf(entry.stationuuid),
    name: textOf(entry.name),
    url: textOf(entry.url),
    url_resolved: textOf(entry.url_resolved),
    lastcheckok: numberOf(entry.lastcheckok),
    clickcount: numberOf(entry.clickcount),
    country: textOf(entry.country),
    language: textOf(entry.language),
    codec: textOf(entry.codec),
    bitrate: numberOf(entry.bitrate),
    tags: textOf(entry.tags),
  };
}

/**
 * Working, playable stations from the answers in plan order, one per station (the more
 * popular copy), most popular first, at most `n`.
 */
export function mergeDirectoryStations(answers: readonly unknown[][], n: number): DirectoryStation[] {
  const kept = new Map<string, DirectoryStation>();
  const excluded = EXCLUDED_STREAM_DOMAIN.toLowerCase();
  for (const answer of answers) {
    for (const entry of answer) {
      if (typeof entry !== 'object' || entry === null || (entry as { lastcheckok?: unknown }).lastcheckok !== 1) {
        continue;
      }
      const s = asStation(entry as Record<string, unknown>);
      const address = s.url_resolved || s.url;
      if (!address.startsWith('http://') && !address.startsWith('https://')) continue;
      if (s.url.toLowerCase().includes(excluded) || s.url_resolved.toLowerCase().includes(excluded)) continue;
      const key = s.stationuuid || `${s.name}|${address}`;
      const held = kept.get(key);
      if (!held || s.clickcount > held.clickcount) kept.set(key, s);
    }
  }
  return [...kept.values()].sort((a, b) => b.clickcount - a.clickcount).slice(0, n);
}

/**
 * At most `n` directory stations for the text; an empty text gives none without asking.
 * Fails with "RadioBrowser unreachable" only when every query failed.
 */
export async function searchStationDirectory(
  query: string,
  n = 12,
  options: DirectorySearchOptions = {},
): Promise<DirectoryStation[]> {
  const q = query.trim();
  if (q === '') return [];
  const count = Number.isFinite(n) ? Math.max(0, Math.floor(n)) : 12;
  const pageSize = Math.min(50, Math.max(25, 2 * count));
  const mirrors = options.mirrors ?? RADIO_BROWSER_MIRRORS;
  const { signal } = options;
  const settled = await Promise.allSettled(
    directoryPlans(q).map((plan) => runPlan(searchPath(plan, pageSize), mirrors, signal)),
  );
  signal?.throwIfAborted();
  const answers = settled.flatMap((r) => (r.status === 'fulfilled' ? [r.value] : []));
  if (answers.length === 0) throw new Error(UNREACHABLE);
  return mergeDirectoryStations(answers, count);
}
