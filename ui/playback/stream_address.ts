import { bootstrap } from '../foundation/bootstrap';
import { randomBase36 } from '../foundation/base36';

/**
 * The address the audio element opens for a station: through the local library server's
 * radio proxy when the host gave its address, with a fresh cache-busting value so every
 * start opens a new proxied connection; otherwise the stream address itself.
 */
export function playableStreamUrl(streamUrl: string, localBase: string = bootstrap().localBase): string {
  const base = localBase.replace(/\/+$/, '');
  if (base === '') return streamUrl;
  const rv = Date.now().toString(36) + randomBase36(5);
  return `${base}/radio/stream?url=${encodeURIComponent(streamUrl)}&_rv=${rv}`;
}
