import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  STATION_BAD_ADDRESS,
  STATION_LOCAL,
  STATION_OFFLINE,
  STATION_UNPLAYABLE,
  STATION_UNREACHABLE,
  explainStationFailure,
} from './station_trouble';

afterEach(() => vi.unstubAllGlobals());

describe('why a station failed', () => {
  const json = (status: number, body: unknown) =>
    new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
  it.each([
    ['the proxy refuses a local address', () => json(403, { error: 'radio proxy: private host not allowed', reason: 'local' }), STATION_LOCAL],
    ['nothing on the network answers', () => json(502, { error: 'dns failed', reason: 'offline' }), STATION_OFFLINE],
    ['the station does not answer', () => json(502, { error: 'upstream 500', reason: 'unreachable' }), STATION_UNREACHABLE],
    ['the address is no stream address', () => json(400, { error: 'bad url', reason: 'address' }), STATION_BAD_ADDRESS],
    ['a failure without a reason', () => new Response('oops', { status: 502 }), STATION_UNREACHABLE],
    ['the stream opens: the player could not play it', () => new Response('ID3', { status: 200, headers: { 'Content-Type': 'audio/mpeg' } }), STATION_UNPLAYABLE],
    ['nothing answers at all', () => Promise.reject(new TypeError('Failed to fetch')), STATION_UNREACHABLE],
  ])('%s', async (_, answer, expected) => {
    const fetch = vi.fn(async () => answer());
    vi.stubGlobal('fetch', fetch);
    await expect(explainStationFailure('http://127.0.0.1:1/radio/stream?url=x')).resolves.toBe(expected);
    expect(fetch).toHaveBeenCalledTimes(1);
  });
});
