// The kiosk's client of the guest queue server: where it is, and the exchange routes.
import { bootstrap } from '../foundation/bootstrap';
import { invokeOr } from '../foundation/bridge';
import { storedQueueBase, storedQueueUrls } from '../foundation/settings';
import type { Station } from '../library/types';

export type QueueInfo = { baseUrl: string; urls: string[] };

export const DEFAULT_QUEUE_BASE = 'http://127.0.0.1:8890';
export const REQUEST_TIMEOUT_MS = 4000;
export const STATION_TIMEOUT_MS = 8000;

const asInfo = (v: unknown): QueueInfo | null => {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as { baseUrl?: unknown; urls?: unknown };
  if (typeof o.baseUrl !== 'string' || o.baseUrl === '') return null;
  return { baseUrl: o.baseUrl, urls: Array.isArray(o.urls) ? o.urls.filter((u): u is string => typeof u === 'string') : [] };
};

/** Injected by the host, else asked of it, else stored on the device, else the default. */
export async function lookUpQueueInfo(): Promise<QueueInfo> {
  const injected = bootstrap().queueInfo;
  if (injected.baseUrl) return injected;
  const asked = asInfo(await invokeOr<unknown>('queue_server_info', {}, () => null));
  if (asked) return asked;
  const base = storedQueueBase.read();
  if (base) return { baseUrl: base, urls: storedQueueUrls.read() };
  return { baseUrl: DEFAULT_QUEUE_BASE, urls: [] };
}

export type PendingSong = Record<string, unknown>;
export type Control = { action: string; value?: unknown; key?: unknown };

export class GuestQueueClient {
  private info: Promise<QueueInfo> | null = null;

  constructor(private readonly lookUp: () => Promise<QueueInfo> = lookUpQueueInfo) {}

  /** One lookup for the life of this client, shared by concurrent callers. */
  getInfo(): Promise<QueueInfo> {
    this.info ??= this.lookUp();
    return this.info;
  }

  async req<T>(path: string, init: RequestInit = {}, timeoutMs = REQUEST_TIMEOUT_MS): Promise<T> {
    const { baseUrl } = await this.getInfo();
    const r = await fetch(baseUrl + path, { ...init, signal: AbortSignal.timeout(timeoutMs) });
    if (!r.ok) throw new Error(`Guest queue server responded ${r.status}`);
    return (await r.json()) as T;
  }

  /**
   * Guests' songs not yet acknowledged: `applied` names the last one the kiosk applied in
   * the server's run `epoch`; the server keeps the rest until a later take names them.
   */
  async getPending(applied = 0, epoch = ''): Promise<{ songs: PendingSong[]; epoch: string }> {
    try {
      const query = `?ack=${applied}` + (epoch ? `&epoch=${encodeURIComponent(epoch)}` : '');
      const body = await this.req<{ songs?: unknown; epoch?: unknown }>('/api/pending' + query);
      return { songs: Array.isArray(body?.songs) ? (body.songs as PendingSong[]) : [], epoch: typeof body?.epoch === 'string' ? body.epoch : '' };
    } catch {
      return { songs: [], epoch };
    }
  }

  async getControls(): Promise<Control[]> {
    try {
      const body = await this.req<{ controls?: unknown }>('/api/controls');
      return Array.isArray(body?.controls) ? (body.controls as Control[]).filter((c) => typeof c?.action === 'string') : [];
    } catch {
      return [];
    }
  }

  async publishState(state: unknown): Promise<void> {
    try {
      await this.req('/api/state', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(state) });
    } catch {
      // The next tick publishes again.
    }
  }

  async getRadioStation(id: string): Promise<Station | null> {
    try {
      const body = await this.req<{ id?: unknown; station?: { id?: unknown; name?: unknown; url?: unknown; genre?: unknown } }>(
        `/api/radio/station?id=${encodeURIComponent(id)}`,
        {},
        STATION_TIMEOUT_MS,
      );
      const s = body?.station;
      if (!s || typeof s.url !== 'string' || !s.url || typeof s.name !== 'string' || !s.name) return null;
      return { id: typeof s.id === 'string' && s.id ? s.id : id, name: s.name, url: s.url, genre: typeof s.genre === 'string' ? s.genre : '' };
    } catch {
      return null;
    }
  }
}
