// @vitest-environment node
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { fetchWithTimeout, TimeoutError } from './fetch';

let server: http.Server;
let base: string;

beforeAll(async () => {
  server = http.createServer((req, res) => {
    if (req.url === '/hang') return; // never answers
    if (req.url === '/slow-body') {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.write('head ');
      // The body ends well after the caller's deadline (below); a loaded machine
      // still gets the head out in time.
      setTimeout(() => res.end('and body'), 1500);
      return;
    }
    res.end('ok');
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => {
  server.closeAllConnections();
  server.close();
});

describe('fetchWithTimeout', () => {
  it('gives up on a silent server with a TimeoutError', async () => {
    const err = await fetchWithTimeout(`${base}/hang`, {}, 50).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(TimeoutError);
    expect(err).toMatchObject({ name: 'TimeoutError', message: 'Request timed out after 50 ms', timeoutMs: 50 });
  });

  it('leaves reading the body without a deadline', async () => {
    const res = await fetchWithTimeout(`${base}/slow-body`, {}, 1000);
    await expect(res.text()).resolves.toBe('head and body');
  });

  it("passes the caller's abort on, from the options or from a Request", async () => {
    const fromInit = new AbortController();
    const pending = fetchWithTimeout(`${base}/hang`, { signal: fromInit.signal }, 10_000);
    fromInit.abort(new Error('left the screen'));
    await expect(pending).rejects.toThrow('left the screen');

    const fromRequest = new AbortController();
    const viaRequest = fetchWithTimeout(new Request(`${base}/hang`, { signal: fromRequest.signal }), {}, 10_000);
    fromRequest.abort('gone');
    await expect(viaRequest).rejects.toBe('gone');

    const midBody = new AbortController();
    const res = await fetchWithTimeout(`${base}/slow-body`, { signal: midBody.signal }, 10_000);
    midBody.abort(new Error('left mid-answer'));
    await expect(res.text()).rejects.toThrow();
  });

  it('fails at once on a signal that is already aborted', async () => {
    const withReason = new AbortController();
    withReason.abort(new Error('too late'));
    await expect(fetchWithTimeout(`${base}/hang`, { signal: withReason.signal })).rejects.toThrow('too late');

    // A signal whose reason was taken away still fails with the standard abort error.
    const bare = { aborted: true, reason: undefined } as unknown as AbortSignal;
    await expect(fetchWithTimeout(`${base}/`, { signal: bare })).rejects.toMatchObject({
      name: 'AbortError',
      message: 'The operation was aborted.',
    });
  });

  it('without a usable timeout is a plain fetch', async () => {
    for (const t of [0, -1, Number.NaN, Number.POSITIVE_INFINITY]) {
      await expect((await fetchWithTimeout(`${base}/`, {}, t)).text()).resolves.toBe('ok');
    }
  });
});
