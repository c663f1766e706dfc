// The overlays of the main layout, in a real browser against the real host in serve mode:
// the first launch's album-art warm-up, the update banner and the credit badge. The only
// fake is the vendor's update feed, served on loopback.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';
import type { Browser, BrowserContext, Page, Request } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';

const DOWNLOAD_URL = 'https://vellumox.invalid/download.html';
const INVOKE_PATH = '/__vx/invoke';
// Longer than the warm-up's start delay (1.2 s): time enough for a card that would come.
const WARMUP_GRACE_MS = 2500;

let dir: string;
let folder: string;
let feed: http.Server;
let feedBase: string;
const feedHits: string[] = [];
let host: RunningHost;
let browser: Browser;
let context: BrowserContext | undefined;

beforeAll(async () => {
  dir = tempDir('vx-overlays-');
  folder = path.join(dir, 'music');
  execFileSync(path.join(repoRoot, 'scripts', 'make-corpus'), [folder]);

  // "current.json" names the version the host already is, so hosts pointed at it stay quiet
  // and never look for the vendor's real feed.
  feed = http.createServer((req, res) => {
    feedHits.push(req.url ?? '');
    const body =
      req.url === '/updates/latest.json'
        ? { version: '9.9.9', changelog: ['Faster search', 'New themes'] }
        : req.url === '/updates/current.json'
          ? { version: '3.0.135', changelog: [] }
          : null;
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body ?? {}));
  });
  await new Promise<void>((r) => feed.listen(0, '127.0.0.1', r));
  feedBase = `http://127.0.0.1:${(feed.address() as AddressInfo).port}`;

  [host, browser] = await Promise.all([
    startServeMode({ env: { VELLUMOX_UPDATE_URL: `${feedBase}/updates/current.json` } }),
    launchBrowser(),
  ]);
});

afterEach(async () => {
  await context?.close();
  context = undefined;
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await new Promise((r) => feed?.close(r));
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const baseOf = (h: RunningHost, name: string) => new RegExp(`${name} on (http://127\\.0\\.0\\.1:\\d+)`).exec(h.stderr())![1];

async function newPage(): Promise<Page> {
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  // The download page lives on the vendor's site; it must never be fetched from here.
  await context.route('https://vellumox.invalid/**', (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: '<title>Download</title>' }),
  );
  return context.newPage();
}

/** Stores the folder (and settings) as a set-up kiosk would have them, then opens the library. */
async function signIn(page: Page, on: RunningHost, features?: Record<string, unknown>): Promise<void> {
  await page.goto(`${on.origin}/`);
  await page.evaluate(
    ([music, settings]) => {
      localStorage.setItem('vx:local', JSON.stringify({ source: 'local', path: music }));
      if (settings) localStorage.setItem('vx:features', JSON.stringify(settings));
    },
    [folder, features ?? null] as const,
  );
  await page.reload();
  await openLibrary(page);
}

/** A launch after the first: the stored folder is opened again. */
async function openLibrary(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Start Listening' }).click();
  await page.getByRole('navigation', { name: 'Library' }).waitFor();
}

const storage = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key);

function bridgeCalls(page: Page): { cmd: string; args: Record<string, unknown> }[] {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  page.on('request', (r: Request) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === INVOKE_PATH) calls.push(JSON.parse(r.postData() ?? '{}'));
  });
  return calls;
}

describe('album-art warm-up', () => {
  const card = (page: Page) => page.getByRole('status', { name: 'Album art' });

  /** Every cover the warm-up should fetch: albums with a cover id, then every artist. */
  async function expectedCoverUrls(): Promise<string[]> {
    const local = baseOf(host, 'local library server');
    const queue = baseOf(host, 'guest queue server');
    const ask = async (call: string, query = '') => {
      const r = await fetch(`${local}/rest/${call}?${query}f=json&u=x&p=x`);
      return (await r.json())['subsonic-response'];
    };
    const albums: { coverArt?: string }[] = (await ask('getAlbumList2', 'type=alphabeticalByName&size=500&')).albumList2.album;
    const index: { artist: { id: string }[] }[] = (await ask('getArtists')).artists.index;
    const ids = [...albums.flatMap((a) => (a.coverArt ? [a.coverArt] : [])), ...index.flatMap((i) => i.artist.map((a) => a.id))];
    return ids.map((id) => `${queue}/art/local/${encodeURIComponent(id)}`).sort();
  }

  it('counts every cover once on the first launch, ends ready, and never runs on the next launch', async () => {
    const page = await newPage();
    // Each title the card shows, in order, however briefly (null while it is hidden).
    await page.addInitScript(() => {
      const seen: (string | null)[] = [];
      (window as unknown as { cardTitles: (string | null)[] }).cardTitles = seen;
      new MutationObserver(() => {
        const title = document.querySelector('[role="status"][aria-label="Album art"] p')?.textContent ?? null;
        if (seen.at(-1) !== title) seen.push(title);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    const queue = baseOf(host, 'guest queue server');
    // Covers arrive a little late, as from a disk cache filling up, so each count is on screen.
    await page.route(`${queue}/art/**`, async (route) => {
      await new Promise((r) => setTimeout(r, 80));
      await route.continue().catch(() => {});
    });
    const covers: string[] = [];
    // The warm-up's own fetches; the screens' cover images load from the same cache.
    page.on('request', (r) => r.resourceType() === 'fetch' && r.url().startsWith(`${queue}/art/`) && covers.push(r.url()));

    await signIn(page, host);
    await card(page).getByText('Album art ready').waitFor({ timeout: 30_000 });
    expect(await card(page).innerText()).toContain('Covers are now served from local disk.');
    expect(await card(page).getByRole('button', { name: 'Got it' }).isVisible()).toBe(true);

    const expected = await expectedCoverUrls();
    const total = expected.length;
    expect(total).toBeGreaterThan(4);
    expect(covers.sort()).toEqual(expected);
    expect(await storage(page, 'vx:warmup.art.done')).toBe('1');

    const titles = (await page.evaluate(() => (window as unknown as { cardTitles: (string | null)[] }).cardTitles)).filter(
      (t) => t !== null,
    );
    expect(titles[0]).toBe('Preparing album art');
    expect(titles.at(-1)).toBe('Album art ready');
    const counts = titles.slice(1, -1).map((t) => {
      const m = /^Caching album art… (\d+)\/(\d+)$/.exec(t!);
      expect(m, `card title "${t}"`).not.toBeNull();
      return [Number(m![1]), Number(m![2])];
    });
    // Before the lists arrive the total is not known yet; after, it is the whole count.
    const known = counts.filter(([, of]) => of !== 0);
    expect(known.every(([, of]) => of === total)).toBe(true);
    expect(known[0][0]).toBe(0);
    const done = known.map(([n]) => n);
    expect(done).toEqual([...done].sort((a, b) => a - b));
    expect(new Set(done).size).toBe(done.length);
    expect(done.filter((n) => n > 0 && n < total).length).toBeGreaterThanOrEqual(2);

    // The second launch: same device, flag kept; no card and no cover fetched.
    covers.length = 0;
    await page.reload();
    await openLibrary(page);
    await page.waitForTimeout(WARMUP_GRACE_MS);
    expect(await card(page).count()).toBe(0);
    expect(covers).toEqual([]);
  });

  it('"Cancel" stops after the covers in flight, hides the card and is remembered', async () => {
    const page = await newPage();
    const queue = baseOf(host, 'guest queue server');
    // Covers hang until the test lets them go, so the run is caught mid-way.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    await page.route(`${queue}/art/**`, async (route) => {
      await held;
      await route.continue().catch(() => {});
    });
    const covers: string[] = [];
    // The warm-up's own fetches; the screens' cover images load from the same cache.
    page.on('request', (r) => r.resourceType() === 'fetch' && r.url().startsWith(`${queue}/art/`) && covers.push(r.url()));

    let asked: number;
    try {
      await signIn(page, host);
      const total = (await expectedCoverUrls()).length;
      await card(page).getByText(`Caching album art… 0/${total}`).waitFor({ timeout: 15_000 });
      await expect.poll(() => covers.length).toBeGreaterThan(0);
      await card(page).getByRole('button', { name: 'Cancel' }).click();
      await card(page).waitFor({ state: 'detached' });
      asked = covers.length;
      expect(asked).toBeLessThan(total);
      expect(await storage(page, 'vx:warmup.art.dismissed')).toBe('1');
      expect(await storage(page, 'vx:warmup.art.done')).toBeNull();
    } finally {
      release();
    }
    // The covers in flight come back; no further cover is asked for and the card stays away.
    await page.waitForTimeout(500);
    expect(covers).toHaveLength(asked);
    expect(await card(page).count()).toBe(0);

    await page.reload();
    await openLibrary(page);
    await page.waitForTimeout(WARMUP_GRACE_MS);
    expect(await card(page).count()).toBe(0);
    expect(covers).toHaveLength(asked);
  });
});

describe('update banner', () => {
  let updating: RunningHost | undefined;

  afterEach(async () => {
    await updating?.stop();
    updating = undefined;
  });

  // A host of its own per test: what "Don't remind me" stores lives in its data folder.
  async function signInWithUpdate(warmedUp = true, features?: Record<string, unknown>): Promise<{ page: Page; calls: ReturnType<typeof bridgeCalls> }> {
    feedHits.length = 0;
    updating = await startServeMode({ env: { VELLUMOX_UPDATE_URL: `${feedBase}/updates/latest.json` } });
    const page = await newPage();
    const calls = bridgeCalls(page);
    if (warmedUp) await page.addInitScript(() => localStorage.setItem('vx:warmup.art.dismissed', '1'));
    await signIn(page, updating, features);
    return { page, calls };
  }
  const banner = (page: Page) => page.getByRole('complementary', { name: 'Update available' });

  /** The host's next answer to the UI's question about updates. */
  async function nextStatus(page: Page): Promise<Record<string, unknown>> {
    const answer = await page.waitForResponse(
      (r) => new URL(r.url()).pathname === INVOKE_PATH && (r.request().postData() ?? '').includes('"get_update_status"'),
    );
    return (await answer.json()).ok;
  }

  /** Reloads, signs in again and waits until the UI has its answer about updates. */
  async function relaunch(page: Page): Promise<Record<string, unknown>> {
    const status = nextStatus(page);
    await page.reload();
    await openLibrary(page);
    return status;
  }

  it('tells of the new version and its changes; "Later" hides it until the next launch; "Download" opens the page off kiosk mode', async () => {
    const { page, calls } = await signInWithUpdate(true, { startFullscreen: false });
    await banner(page).waitFor();
    expect(feedHits).toContain('/updates/latest.json');
    // The heading is set in capitals by its style; the words are these.
    expect(await banner(page).locator('p').allTextContents()).toEqual([
      'Update available',
      'New version 9.9.9',
      "You're on 3.0.135. No rush, keep your version if you like it.",
    ]);
    const toggle = banner(page).getByRole('button', { name: "What's new" });
    expect(await banner(page).getByRole('listitem').count()).toBe(0);
    await toggle.click();
    expect(await banner(page).getByRole('listitem').allInnerTexts()).toEqual(['• Faster search', '• New themes']);
    expect(await toggle.getAttribute('aria-expanded')).toBe('true');

    await banner(page).getByRole('button', { name: 'Later' }).click();
    expect(await banner(page).count()).toBe(0);
    await relaunch(page);
    await banner(page).waitFor();

    // Serve mode's host cannot open the system browser, so the page opens it itself.
    const popup = page.waitForEvent('popup');
    await banner(page).getByRole('button', { name: 'Download' }).click();
    expect((await popup).url()).toBe(DOWNLOAD_URL);
    expect(calls.filter((c) => c.cmd === 'plugin:opener|open_url')).toEqual([
      { cmd: 'plugin:opener|open_url', args: { url: DOWNLOAD_URL } },
    ]);
  });

  it('in kiosk mode "Download" shows the address and its QR code and opens nothing over the kiosk', async () => {
    const { page, calls } = await signInWithUpdate(true, { startFullscreen: true });
    let popups = 0;
    page.on('popup', () => popups++);
    await banner(page).getByRole('button', { name: 'Download' }).click();
    await banner(page).getByRole('img', { name: `QR code for ${DOWNLOAD_URL}` }).waitFor();
    expect(await banner(page).getByText(DOWNLOAD_URL).isVisible()).toBe(true);
    await page.waitForTimeout(300);
    expect(popups).toBe(0);
    expect(calls.filter((c) => c.cmd === 'plugin:opener|open_url')).toEqual([]);
  });

  it('waits on a first launch until the album-art card is gone, so one notice covers the albums at a time', async () => {
    const { page } = await signInWithUpdate(false);
    const card = page.getByRole('status', { name: 'Album art' });
    await card.waitFor();
    await page.waitForTimeout(WARMUP_GRACE_MS);
    expect(await banner(page).count()).toBe(0);
    await card.getByRole('button', { name: 'Got it' }).click();
    await banner(page).waitFor();
    expect(await card.count()).toBe(0);
  });

  it('"Don\'t remind me" hides it for this version, on disk and after a reload', async () => {
    const { page } = await signInWithUpdate();
    // The banner asks the host again once the dismissal is stored; an earlier
    // question still in flight from the sign-in must not stand in for that one, so only a
    // question sent after the dismissal's answer counts.
    const isInvoke = (r: { url(): string; postData(): string | null }, cmd: string) =>
      new URL(r.url()).pathname === INVOKE_PATH && (r.postData() ?? '').includes(`"${cmd}"`);
    const asked = page
      .waitForResponse((r) => isInvoke(r.request(), 'dismiss_update'))
      .then(() => page.waitForRequest((r) => isInvoke(r, 'get_update_status')))
      .then(async (request) => (await (await request.response())!.json()).ok);
    await banner(page).getByRole('button', { name: "Don't remind me" }).click();
    expect(await asked).toMatchObject({ updateAvailable: true, latestVersion: '9.9.9', suppressed: true });
    const state = path.join(updating!.dataDir, 'updates.json');
    expect(JSON.parse(readFileSync(state, 'utf8')).seen_version).toBe('9.9.9');
    // A beat for the answer to reach the screen.
    await page.waitForTimeout(300);
    expect(await banner(page).count()).toBe(0);

    expect(await relaunch(page)).toMatchObject({ suppressed: true });
    await page.waitForTimeout(300);
    expect(await banner(page).count()).toBe(0);
  });
});

describe('credit badge', () => {
  const badge = (page: Page) => page.getByRole('status', { name: 'Credits' });

  it.each([
    { name: 'Free Play reads "Free Play"', features: { creditSystem: true, creditFreePlay: true }, shows: 'Free Play' },
    { name: 'with the credit system off there is no badge and the coin key mints nothing', features: {}, shows: null },
  ])('$name', async ({ features, shows }) => {
    const page = await newPage();
    const calls = bridgeCalls(page);
    await signIn(page, host, features);
    expect(shows === null ? await badge(page).count() : await badge(page).innerText()).toBe(shows ?? 0);
    if (shows === null) {
      await page.keyboard.press('F12');
      await page.waitForTimeout(300);
      expect(await badge(page).count()).toBe(0);
      expect(calls.filter((c) => c.cmd === 'credits_add_pulse')).toEqual([]);
    }
  });

  it('counts one credit per coin pulse, not per auto-repeat, in the host ledger too', async () => {
    const page = await newPage();
    const calls = bridgeCalls(page);
    await signIn(page, host, { creditSystem: true });
    const text = () => badge(page).innerText();
    await expect.poll(text).toBe('Insert coin');

    await page.keyboard.press('F12');
    await expect.poll(text).toBe('1 credit');
    await page.keyboard.press('F12');
    await expect.poll(text).toBe('2 credits');
    // A key held down: the first press counts, the repeats that follow do not.
    await page.keyboard.down('F12');
    await page.keyboard.down('F12');
    await page.keyboard.down('F12');
    await page.keyboard.up('F12');
    await expect.poll(text).toBe('3 credits');

    expect(calls.filter((c) => c.cmd === 'credits_add_pulse')).toEqual(
      Array(3).fill({ cmd: 'credits_add_pulse', args: { amount: 1 } }),
    );
    const ledger = path.join(host.dataDir, 'credits.json');
    await expect.poll(() => existsSync(ledger) && JSON.parse(readFileSync(ledger, 'utf8')).bank).toBe(3);
    // The next launch reads the host's ledger.
    await page.reload();
    await openLibrary(page);
    await expect.poll(text).toBe('3 credits');
  });
});
