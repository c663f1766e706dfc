// Values the host sets before any page script runs. Read once; unusable values read as
// "not provided".
import type { QueueInfo } from './bridge';

export type Bootstrap = {
  /** Base address of the local library server; '' when it is not running or unknown. */
  localBase: string;
  /** True inside the host. */
  native: boolean;
  queueInfo: QueueInfo;
};

function readQueueInfo(value: unknown): QueueInfo {
  if (typeof value !== 'object' || value === null) return { baseUrl: '', urls: [] };
  const v = value as { baseUrl?: unknown; urls?: unknown };
  return {
    baseUrl: typeof v.baseUrl === 'string' ? v.baseUrl : '',
    urls: Array.isArray(v.urls) ? v.urls.filter((u): u is string => typeof u === 'string') : [],
  };
}

export function readBootstrap(w: Window = window): Bootstrap {
  return {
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
