// Values the host sets before any page script runs. Read once; unusable values read as
// "not provided".
import type { QueueInfo } from './bridge';

/** Outside services the UI asks itself; the host may point them at mirrors. */
export type Services = {
  musicbrainz: string;
  wikipedia: string;
  /** The radio directory's base addresses when the host names them; else the built-in mirrors. */
  radioDirectory?: string[];
};
export const DEFAULT_SERVICES: Readonly<Services> = { musicbrainz: 'https://musicbrainz.org', wikipedia: 'https://en.wikipedia.org' };

export type Bootstrap = {
  /** Base address of the local library server; '' when it is not running or unknown. */
  localBase: string;
  /** True inside the host. */
  native: boolean;
  queueInfo: QueueInfo;
  services: Services;
};

function readQueueInfo(value: unknown): QueueInfo {
  if (typeof value !== 'object' || value === null) return { baseUrl: '', urls: [] };
  const v = value as { baseUrl?: unknown; urls?: unknown };
  return {
    baseUrl: typeof v.baseUrl === 'string' ? v.baseUrl : '',
    urls: Array.isArray(v.urls) ? v.urls.filter((u): u is string => typeof u === 'string') : [],
  };
}

function readServices(value: unknown): Services {
  const v = typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
  const base = (x: unknown, fallback: string) => (typeof x === 'string' && x !== '' ? x.replace(/\/+$/, '') : fallback);
  const out: Services = { musicbrainz: base(v.musicbrainz, DEFAULT_SERVICES.musicbrainz), wikipedia: base(v.wikipedia, DEFAULT_SERVICES.wikipedia) };
  if (Array.isArray(v.radioDirectory)) {
    const list = v.radioDirectory.filter((x): x is string => typeof x === 'string' && x !== '').map((x) => x.replace(/\/+$/, ''));
    if (list.length > 0) out.radioDirectory = list;
  }
  return out;
}

export function readBootstrap(w: Window = window): Bootstrap {
  return {
    services: readServices(w.__VX_SERVICES__),
    localBase: typeof w.__VX_LOCAL_BASE__ === 'string' ? w.__VX_LOCAL_BASE__ : '',
    native: w.__VX_NATIVE__ === true,
    queueInfo: readQueueInfo(w.__VX_QUEUE_INFO__),
  };
}

let snapshot: Bootstrap | undefined;

/** The values as they stood when the UI first asked. */
export function bootstrap(): Bootstrap {
  snapshot ??= readBootstrap();
  return snapshot;
}
