// The kiosk UI in serve mode, in a real browser against the real host.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';
import type { Browser } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { startServeMode, type RunningHost } from '../support/host';

const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: http: https:; media-src 'self' http: https:; font-src 'self' data:; " +
  "connect-src 'self' http://127.0.0.1:* http: https:; object-src 'none'; base-uri 'none'";

let host: RunningHost;
let browser: Browser;

beforeAll(async () => {
  [host, browser] = await Promise.all([startServeMode(), launchBrowser()]);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

describe('serve mode', () => {
  it('sets the bootstrap values before the UI script runs and sends the policy', async () => {
    const page = await browser.newPage();
    const problems: string[] = [];
    page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
    page.on('pageerror', (e) => problems.push(String(e)));
    // Record what the UI bundle sees at its very first statement.
    await page.route(`${host.origin}/assets/*.js`, async (route) => {
      const response = await route.fetch();
      const probe =
        'window.__seenByUi = { local: window.__VX_LOCAL_BASE__, native: window.__VX_NATIVE__,' +
        ' queue: window.__VX_QUEUE_INFO__, invoke: typeof (window.__VX_BRIDGE__ || {}).invoke };\n';
      await route.fulfill({ response, body: probe + (await response.text()) });
    });

    const response = await page.goto(`${host.origin}/`);
    expect(response?.headers()['content-security-policy']).toBe(CSP);
    await expect.poll(() => page.getByRole('heading', { name: 'Vellumox' }).count()).toBe(1);
    const localBase = /local library server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())?.[1];
    const queueBase = /guest queue server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())?.[1];
    expect(localBase).toBeTruthy();
    expect(queueBase).toBeTruthy();
    expect(await page.evaluate(() => (window as unknown as { __seenByUi: unknown }).__seenByUi)).toEqual({
      local: localBase,
      native: true,
      queue: { baseUrl: queueBase, urls: expect.any(Array) },
      invoke: 'function',
    });
    await expect.poll(() => page.getByLabel('version').textContent()).toBe('3.0.135');
    expect(problems).toEqual([]);
    // The policy is enforced, not just sent: an injected inline script does not run.
    expect(await page.evaluate(async () => {
      const violation = new Promise<string>((r) =>
        document.addEventListener('securitypolicyviolation', (e) => r(e.violatedDirective), { once: true }),
      );
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.head.appendChild(s);
      return { ran: (window as unknown as { __inlineRan?: boolean }).__inlineRan ?? false, directive: await violation };
    })).toEqual({ ran: false, directive: 'script-src-elem' });
    await page.close();
  });

  it('runs commands over the bridge and keeps the ledger on disk', async () => {
    const page = await browser.newPage();
    await page.goto(`${host.origin}/index.html`);
    const invoke = (cmd: string, args: Record<string, unknown>) =>
      page.evaluate(
        ([c, a]) =>
          (window as unknown as { __VX_BRIDGE__: { invoke: (c: string, a: unknown) => Promise<unknown> } })
            .__VX_BRIDGE__.invoke(c, a)
            .then((ok) => ({ ok }), (error) => ({ error })),
        [cmd, args] as const,
      );

    expect(await invoke('app_version', {})).toEqual({ ok: '3.0.135' });
    const pulsed = await invoke('credits_add_pulse', { amount: 2 });
    expect(pulsed).toEqual({ ok: { coins: 2, bank: 2, songs: 0, integrity: true } });
    expect(Object.keys((pulsed as { ok: object }).ok)).toEqual(['coins', 'bank', 'songs', 'integrity']);
    expect(readFileSync(path.join(host.dataDir, 'credits.json'), 'utf8')).toMatch(
      /^\{"coins":2,"bank":2,"songs":0,"ck":\d+\}$/,
    );
    expect(await invoke('credits_add_pulse', { amount: 1.5 })).toEqual({
      error:
        'command `credits_add_pulse`: argument `amount` must be a whole number from 0 to 18446744073709551615',
    });
    expect(await invoke('set_fullscreen', { enabled: true })).toHaveProperty('error');
    expect(await invoke('pick_music_folder', {})).toEqual({ ok: null });
    expect(await invoke('credits_get_state', {})).toEqual({ ok: { coins: 2, bank: 2, songs: 0, integrity: true } });
    await page.close();
  });

  it('reaches the local library server from the page and learns its address', async () => {
    const page = await browser.newPage();
    await page.goto(`${host.origin}/`);
    const seen = await page.evaluate(async () => {
      const w = window as unknown as {
        __VX_LOCAL_BASE__: string;
        __VX_BRIDGE__: { invoke: (c: string, a: unknown) => Promise<{ baseUrl: string; port: number; ready: boolean }> };
      };
      const info = await w.__VX_BRIDGE__.invoke('local_library_info', {});
      const ping = await fetch(`${w.__VX_LOCAL_BASE__}/ping`).then((r) => r.json());
      return { info, base: w.__VX_LOCAL_BASE__, ping };
    });
    expect(seen.info).toEqual({ baseUrl: seen.base, port: Number(new URL(seen.base).port), ready: true });
    expect(seen.ping).toEqual({ ok: true });
    await page.close();
  });

  it('refuses every request from a page on another origin', async () => {
    const ledger = path.join(host.dataDir, 'credits.json');
    const before = existsSync(ledger) ? readFileSync(ledger, 'utf8') : null;
    const target = host.origin;
    const evil = http.createServer((_req, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end(`<!doctype html><script src="${target}/__vx/bootstrap.js"></script>
        <script src="${target}/__vx/bridge.js"></script><p>other site</p>`);
    });
    await new Promise<void>((r) => evil.listen(0, '127.0.0.1', r));
    const evilOrigin = `http://127.0.0.1:${(evil.address() as AddressInfo).port}`;
    try {
      const page = await browser.newPage();
      await page.goto(`${evilOrigin}/`);
      const seen = await page.evaluate(async (t) => {
        const w = window as unknown as Record<string, unknown>;
        const call = JSON.stringify({ cmd: 'credits_add_pulse', args: { amount: 50 } });
        const attempt = (p: Promise<Response>) =>
          p.then((r) => `answered ${r.type} ${r.status}`, () => 'failed');
        return {
          native: typeof w.__VX_NATIVE__,
          bridge: typeof w.__VX_BRIDGE__,
          jsonPost: await attempt(
            fetch(`${t}/__vx/invoke`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: call }),
          ),
          simplePost: await attempt(
            fetch(`${t}/__vx/invoke`, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: call }),
          ),
          readBootstrap: await attempt(fetch(`${t}/__vx/bootstrap.js`)),
        };
      }, target);
      expect(seen).toEqual({
        native: 'undefined',
        bridge: 'undefined',
        jsonPost: 'failed',
        simplePost: 'answered opaque 0',
        readBootstrap: 'failed',
      });
      await page.close();
    } finally {
      evil.close();
    }
    // The ledger was not touched by any of it.
    expect(existsSync(ledger) ? readFileSync(ledger, 'utf8') : null).toBe(before);

    // Without a browser: no Origin, or a rebinding host name, is refused too.
    const noOrigin = await fetch(`${target}/__vx/invoke`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: 'credits_reset_bank' }),
    });
    expect(noOrigin.status).toBe(403);
    const rebound = await new Promise<number>((resolve, reject) => {
      const url = new URL(`${target}/__vx/bootstrap.js`);
      http
        .get({ host: url.hostname, port: url.port, path: url.pathname, headers: { Host: `rebind.example:${url.port}`, 'Sec-Fetch-Site': 'same-origin' } }, (res) => {
          res.resume();
          resolve(res.statusCode ?? 0);
        })
        .on('error', reject);
    });
    expect(rebound).toBe(421);
    expect(existsSync(ledger) ? readFileSync(ledger, 'utf8') : null).toBe(before);
  });
});
