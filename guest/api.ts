// Requests to the queue server. Every call resolves to the answer's JSON or rejects with an
// ApiError whose message is the text shown to the guest.

export class ApiError extends Error {}

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export const isObject = (v: unknown): v is JsonObject => typeof v === 'object' && v !== null && !Array.isArray(v);

type RequestOptions = {
  method?: 'GET' | 'POST';
  body?: unknown;
  timeoutMs: number;
  withToken?: boolean;
};

let pageToken = '';

export function setToken(token: string): void {
  pageToken = token;
}

const textOf = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export async function request(path: string, opts: RequestOptions): Promise<Json> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), opts.timeoutMs);
  const headers: Record<string, string> = {};
  if (opts.withToken) headers['X-VX-Token'] = pageToken;
  if (opts.body !== undefined) headers['Content-Type'] = 'application/json';
  let response: Response;
  let text: string;
  try {
    response = await fetch(path, {
      method: opts.method ?? 'GET',
      headers,
      body: opts.body === undefined ? undefined : JSON.stringify(opts.body),
      signal: controller.signal,
      cache: 'no-store',
      credentials: 'omit',
    });
    text = await response.text();
  } catch {
    throw new ApiError(controller.signal.aborted ? 'timed out' : 'network error');
  } finally {
    clearTimeout(timer);
  }

  let parsed: unknown;
  let parsedOk = true;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsedOk = false;
  }
  if (!response.ok) {
    const body = parsedOk && isObject(parsed) ? parsed : {};
    throw new ApiError(textOf(body.error) ?? textOf(body.message) ?? `HTTP ${response.status}`);
  }
  if (!parsedOk) throw new ApiError('invalid JSON response');
  if (isObject(parsed) && 'error' in parsed) {
    throw new ApiError(typeof parsed.error === 'string' ? parsed.error : JSON.stringify(parsed.error));
  }
  return parsed as Json;
}

export const messageOf = (e: unknown): string => (e instanceof Error ? e.message : String(e));

export const getQueue = () => request('/api/queue', { timeoutMs: 4000 });
export const getTheme = () => request('/api/theme', { timeoutMs: 4000 });

export const searchSongs = (q: string) =>
  request(`/api/search?q=${encodeURIComponent(q)}`, { timeoutMs: 12000, withToken: true });

export const searchStations = (q: string) =>
  request(`/api/radio/search?q=${encodeURIComponent(q)}`, { timeoutMs: 30000, withToken: true });

export const addSong = (song: unknown, name: string) =>
  request('/api/queue/add', { method: 'POST', body: { song, name }, timeoutMs: 5000, withToken: true });

export const sendControl = (action: string, value?: Json, key?: string) =>
  request('/api/control', {
    method: 'POST',
    body: { action, ...(value === undefined ? {} : { value }), ...(key === undefined ? {} : { key }) },
    timeoutMs: 5000,
    withToken: true,
  });
