// A line about an album for the home screen's spotlight: from the album's Wikipedia
// article, found through MusicBrainz or Wikipedia's own search, and kept on this device.
import { bootstrap, type Services } from '../foundation/bootstrap';
import { fetchWithTimeout } from '../foundation/fetch';
import { storedAlbumSnippets } from '../foundation/settings';

export type AlbumSnippet = { snippet: string | null; url?: string };

const DEADLINE_MS = 8000;
const KEEP_MS = 720 * 3_600_000;
const MAX_SNIPPET = 320;
const USER_AGENT = 'Vellumox/3.0 (kiosk app; https://vellumox.invalid)';

type Entry = AlbumSnippet & { ts: number };

function isEntry(v: unknown): v is Entry {
  if (typeof v !== 'object' || v === null) return false;
  const e = v as Record<string, unknown>;
  return (e.snippet === null || typeof e.snippet === 'string') && typeof e.ts === 'number' && (e.url === undefined || typeof e.url === 'string');
}

/** A step that could not be answered; its result is not kept. */
class LookupFailed extends Error {}

async function getJson(url: string, init: RequestInit = {}): Promise<unknown> {
  let res: Response;
  try {
    res = await fetchWithTimeout(url, init, DEADLINE_MS);
  } catch (e) {
    throw new LookupFailed(e instanceof Error ? e.message : String(e));
  }
  if (!res.ok) throw new LookupFailed(`HTTP ${res.status}`);
  try {
    return await res.json();
  } catch {
    return null;
  }
}

const dig = (v: unknown, ...path: (string | number)[]): unknown =>
  path.reduce<unknown>((at, k) => (typeof at === 'object' && at !== null ? (at as Record<string | number, unknown>)[k] : undefined), v);

/** The article title in a Wikipedia address: its last path segment, decoded. */
export function titleFromWikipediaUrl(url: string): string | null {
  try {
    const segment = new URL(url).pathname.split('/').filter(Boolean).at(-1);
    return segment ? decodeURIComponent(segment).replace(/_/g, ' ') : null;
  } catch {
    return null;
  }
}

async function titleFromMusicBrainz(services: Services, album: string, artist: string): Promise<string | null> {
  const query = new URLSearchParams({ query: `release:"${album}" AND artist:"${artist}"`, limit: '3', fmt: 'json' });
  const body = await getJson(`${services.musicbrainz}/ws/2/release/?${query}`, { headers: { 'User-Agent': USER_AGENT, Accept: 'application/json' } });
  const relations = dig(body, 'releases', 0, 'relations');
  if (!Array.isArray(relations)) return null;
  for (const r of relations) {
    const resource = dig(r, 'url', 'resource') ?? dig(r, 'resource');
    if (dig(r, 'type') !== 'url' && dig(r, 'target-type') !== 'url') continue;
    if (typeof resource === 'string' && resource.includes('wikipedia.org')) return titleFromWikipediaUrl(resource);
  }
  return null;
}

async function titleFromWikipediaSearch(services: Services, album: string, artist: string): Promise<string | null> {
  const query = new URLSearchParams({ action: 'query', list: 'search', srsearch: `${artist} ${album} music`, srlimit: '3', format: 'json', origin: '*' });
  const title = dig(await getJson(`${services.wikipedia}/w/api.php?${query}`), 'query', 'search', 0, 'title');
  return typeof title === 'string' && title !== '' ? title : null;
}

async function extractOf(services: Services, title: string): Promise<string | null> {
  const query = new URLSearchParams({ action: 'query', prop: 'extracts', exintro: '1', explaintext: '1', format: 'json', origin: '*', titles: title });
  const pages = dig(await getJson(`${services.wikipedia}/w/api.php?${query}`), 'query', 'pages');
  const first = pages && typeof pages === 'object' ? Object.values(pages)[0] : undefined;
  const extract = dig(first, 'extract');
  if (typeof extract !== 'string') return null;
  const line = (extract.split('\n').find((l) => l.trim() !== '') ?? '').replace(/\s+/g, ' ').trim();
  return line === '' ? null : line.slice(0, MAX_SNIPPET);
}

const cacheKey = (album: string, artist: string) => `${artist}|${album}`.toLowerCase();

/** The cached entries still fresh; unreadable ones are dropped. */
function freshEntries(now: number): Record<string, Entry> {
  const kept: Record<string, Entry> = {};
  for (const [k, v] of Object.entries(storedAlbumSnippets.read())) if (isEntry(v) && now - v.ts < KEEP_MS) kept[k] = v;
  return kept;
}

export async function lookupAlbumSnippet(
  album: string,
  artist: string,
  { services = bootstrap().services, now = Date.now }: { services?: Services; now?: () => number } = {},
): Promise<AlbumSnippet> {
  const key = cacheKey(album, artist);
  const cached = freshEntries(now())[key];
  if (cached) return cached.url === undefined ? { snippet: cached.snippet } : { snippet: cached.snippet, url: cached.url };
  // A step that failed leaves the next to try, but the answer is not kept.
  let failed = false;
  const attempt = async <T,>(step: () => Promise<T | null>): Promise<T | null> => {
    try {
      return await step();
    } catch (e) {
      if (!(e instanceof LookupFailed)) throw e;
      failed = true;
      return null;
    }
  };
  const title =
    (await attempt(() => titleFromMusicBrainz(services, album, artist))) ?? (await attempt(() => titleFromWikipediaSearch(services, album, artist)));
  const result: AlbumSnippet = { snippet: null };
  if (title) {
    result.snippet = await attempt(() => extractOf(services, title));
    result.url = `${services.wikipedia}/wiki/${encodeURIComponent(title.replace(/ /g, '_'))}`;
  }
  if (!failed) storedAlbumSnippets.write({ ...freshEntries(now()), [key]: { ...result, ts: now() } });
  return result;
}
