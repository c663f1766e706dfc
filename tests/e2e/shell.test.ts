// The kiosk shell in chromium against the real host in serve mode, signed in to a
// generated local library.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { hostThemeText } from '../../ui/shell/theme';
import { launchBrowser } from '../support/browser';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';

let host: RunningHost;
let browser: Browser;
let folder: string;
let queueBase: string;
const contexts: BrowserContext[] = [];
// VX_SCREENSHOTS=docs/screenshots keeps pictures of each main state.
const shotsDir = process.env.VX_SCREENSHOTS;

beforeAll(async () => {
  folder = path.join(tempDir('vx-shell-'), 'music');
  execFileSync(path.join(repoRoot, 'scripts', 'make-corpus'), [folder]);
  [host, browser] = await Promise.all([startServeMode(), launchBrowser()]);
  queueBase = /guest queue server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())![1];
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

type Kiosk = { page: Page; problems: string[]; commands: { cmd: string; args: Record<string, unknown> }[] };

/** A fresh kiosk page with the given storage, before sign-in. */
async function openKiosk(storage: Record<string, unknown>, size = { width: 1280, height: 800 }, opts: { clock?: boolean; touch?: boolean } = {}): Promise<Kiosk> {
  const context = await browser.newContext({ viewport: size, hasTouch: opts.touch });
  contexts.push(context);
  const page = await context.newPage();
  if (opts.clock) await page.clock.install();
  const kiosk: Kiosk = { page, problems: [], commands: [] };
  page.on('pageerror', (e) => kiosk.problems.push(String(e)));
  page.on('console', (m) => {
    // A missing cover is an honest 4xx from the cover route, not a fault of the page.
    if (m.type() === 'error' && !m.location().url.includes('/art/')) kiosk.problems.push(m.text());
  });
  page.on('request', (r) => {
    const body = r.method() === 'POST' ? r.postData() : null;
    if (body?.startsWith('{"cmd"')) kiosk.commands.push(JSON.parse(body));
  });
  await page.goto(`${host.origin}/`);
  await page.evaluate((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
  }, { 'vx:warmup.art.dismissed': '1', ...storage });
  await page.reload();
  // What the first load asked for is not this kiosk's business.
  kiosk.commands.length = 0;
  kiosk.problems.length = 0;
  return kiosk;
}

async function signIn(storage: Record<string, unknown> = {}, size?: { width: number; height: number }, opts = {}): Promise<Kiosk> {
  const kiosk = await openKiosk({ 'vx:local': { source: 'local', path: folder }, ...storage }, size, opts);
  await kiosk.page.getByRole('button', { name: 'Start Listening' }).click();
  await kiosk.page.getByRole('navigation', { name: 'Library' }).waitFor();
  return kiosk;
}

const tabNames = (page: Page) => page.getByRole('navigation', { name: 'Library' }).getByRole('button').evaluateAll((bs) => bs.map((b) => b.textContent));
const currentTab = (page: Page) => page.locator('nav[aria-label="Library"] [aria-current="page"]').textContent();
const visibleView = (page: Page) => page.locator('section[data-view]:not([hidden])').getAttribute('data-view');
/** Saves settings from a second page of the same origin, as a second tab would. */
async function saveFeaturesElsewhere(kiosk: Kiosk, features: Record<string, unknown>) {
  const other = await kiosk.page.context().newPage();
  await other.goto(`${host.origin}/`);
  await other.evaluate((f) => localStorage.setItem('vx:features', JSON.stringify(f)), features);
  await other.close();
}
const shoot = async (page: Page, name: string) => {
  if (shotsDir) await page.screenshot({ path: path.join(repoRoot, shotsDir, `${name}.png`) });
};

describe('kiosk shell', () => {
  it('walks from sign-in through the first scan to the main layout, with a retry when the folder cannot be scanned', async () => {
    for (const size of [{ width: 1280, height: 800 }, { width: 800, height: 600 }]) {
      const suffix = size.width === 1280 ? '' : '-800x600';
      const missing = path.join(tempDir('vx-shell-missing-'), 'music');
      const { page, problems } = await openKiosk({ 'vx:local': { source: 'local', path: missing } }, size);
      await page.getByText(missing).waitFor();
      await shoot(page, `sign-in-local${suffix}`);

      await page.getByRole('button', { name: 'Start Listening' }).click();
      await page.getByRole('heading', { name: "Couldn't scan that folder" }).waitFor();
      await expect(page.getByText('Folder not found').isVisible()).resolves.toBe(true);
      await expect(page.getByText('Wrong folder? Choose another one on the sign-in screen. A drive plugged back in is found by itself.').isVisible()).resolves.toBe(true);
      await expect(page.getByRole('button', { name: 'Choose another folder' }).isVisible()).resolves.toBe(true);
      await shoot(page, `first-scan-error${suffix}`);

      // The folder turns up; a retry scans it. Status answers are held back a little so the
      // scanning screen can be seen.
      mkdirSync(path.dirname(missing), { recursive: true });
      execFileSync(path.join(repoRoot, 'scripts', 'make-corpus'), [missing]);
      await page.route('**/library', async (route) => {
        await new Promise((r) => setTimeout(r, 700));
        await route.continue();
      });
      await page.getByRole('button', { name: 'Retry scan' }).click();
      await page.getByRole('heading', { name: 'Scanning your library…' }).waitFor();
      await expect(page.getByText(/^\d+ albums? · \d+ songs? found$/).isVisible()).resolves.toBe(true);
      await shoot(page, `first-scan${suffix}`);

      await page.getByRole('navigation', { name: 'Library' }).waitFor({ timeout: 20_000 });
      await expect(visibleView(page)).resolves.toBe('home');
      await page.getByRole('heading', { name: 'Your Local Library' }).waitFor();
      await expect(page.getByText('Nothing playing').isVisible()).resolves.toBe(true);
      await shoot(page, `main${suffix}`);
      expect(problems).toEqual([]);
    }
  });

  it('orders and hides tabs from the settings, and moves off a tab that is switched off', async () => {
    const order = ['playlists', 'home', 'newest', 'artists', 'albums', 'genres', 'years', 'shuffle', 'favorites'];
    const kiosk = await signIn({ 'vx:features': { tabOrder: order, tabHome: false } });
    const { page } = kiosk;
    await expect(tabNames(page)).resolves.toEqual([
      'Playlists', 'Newest', 'Artists', 'Albums', 'Genres', 'Years', 'Random', 'Auto DJ', 'Radio',
    ]);
    // Home is off, so the first enabled tab in base order takes its place.
    await expect(currentTab(page)).resolves.toBe('Newest');

    await page.getByRole('button', { name: 'Albums' }).click();
    await expect(currentTab(page)).resolves.toBe('Albums');
    await saveFeaturesElsewhere(kiosk, { tabOrder: order, tabHome: false, tabAlbums: false });
    await expect.poll(() => currentTab(page)).toBe('Newest');
    await expect(tabNames(page)).resolves.not.toContain('Albums');

    const off = { tabHome: false, tabNewest: false, tabArtists: false, tabAlbums: false, tabGenres: false, tabYears: false, tabRandom: false, autoDj: false, savedPlaylists: false };
    await saveFeaturesElsewhere(kiosk, off);
    await expect.poll(() => tabNames(page)).toEqual(['Radio']);
    await expect.poll(() => visibleView(page)).toBe('home');
    expect(kiosk.problems).toEqual([]);
  });

  it('switches tabs on a tap but not on a swipe across the bar, and opens search', async () => {
    const { page } = await signIn();
    const box = (await page.getByRole('button', { name: 'Artists' }).boundingBox())!;
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 20, y, { steps: 4 });
    await page.mouse.up();
    await expect(currentTab(page)).resolves.toBe('Home');

    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 8, y + 8);
    await page.mouse.up();
    await expect(currentTab(page)).resolves.toBe('Artists');
    await expect(visibleView(page)).resolves.toBe('artists');

    await page.getByRole('button', { name: 'Search' }).click();
    await expect(visibleView(page)).resolves.toBe('search');
    // Visited views stay mounted, hidden.
    await expect(page.locator('section[data-view]').evaluateAll((s) => s.map((e) => e.getAttribute('data-view')))).resolves.toEqual([
      'home', 'artists', 'search',
    ]);
    await page.getByRole('button', { name: 'Home' }).first().click();
    await expect(visibleView(page)).resolves.toBe('home');
  });

  it('hands an idle kiosk to the screensaver, and asks the host for full screen except when a dialog takes Escape', async () => {
    const kiosk = await signIn({ 'vx:debug.idleMs': '1000', 'vx:features': { optionsButton: true } });
    const { page, commands } = kiosk;
    const fullscreen = () => commands.filter((c) => c.cmd === 'set_fullscreen').map((c) => c.args.enabled);
    await expect.poll(fullscreen).toEqual([true]);

    // Checked every 5 s: shown within 6 s of the last touch.
    await page.getByRole('dialog', { name: 'Screensaver' }).waitFor({ timeout: 7_000 });
    await page.mouse.click(640, 400);
    await expect(page.getByRole('dialog', { name: 'Screensaver' }).count()).resolves.toBe(0);

    await page.keyboard.press('Escape');
    await page.keyboard.press('F11');
    await expect.poll(fullscreen).toEqual([true, false, true]);

    await page.getByRole('button', { name: 'Options' }).click();
    await page.getByRole('dialog', { name: 'Options' }).waitFor();
    await page.keyboard.press('Escape');
    await expect(page.getByRole('dialog', { name: 'Options' }).count()).resolves.toBe(0);
    await page.waitForTimeout(300);
    expect(fullscreen()).toEqual([true, false, true]);
  });

  it('applies the theme on screen and for the phones, and rainbow mode comes round to its hue and gives it back', async () => {
    const theme = { accentColor: '#ff8800', autoDjColor: '#3366ff', djMatchesAccent: false };
    const kiosk = await signIn({ 'vx:features': theme }, undefined, { clock: true });
    const { page } = kiosk;
    const rootVar = (name: string) => page.evaluate((n) => document.documentElement.style.getPropertyValue(n), name);
    const phoneTheme = async () => ((await (await fetch(`${queueBase}/api/theme`)).json()) as { css: string }).css;

    await expect(rootVar('--color-jade-400')).resolves.toBe('#ff8800');
    await expect(rootVar('--color-jade-300')).resolves.toBe('#ffb259');
    await expect(rootVar('--color-ember-400')).resolves.toBe('#3366ff');
    await expect.poll(phoneTheme).toContain(hostThemeText('#ff8800', '#3366ff'));

    await page.clock.pauseAt(Date.now() + 60_000);
    await saveFeaturesElsewhere(kiosk, { ...theme, rainbowMode: true, rainbowSpeedSec: 18 });
    await page.clock.runFor(100);
    const channels = (hex: string) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    // Within a few degrees of a given hue, as frames fall.
    const expectNear = (hex: string, to: string) =>
      channels(to).forEach((c, i) => expect(Math.abs(channels(hex)[i] - c), `${hex} near ${to}`).toBeLessThanOrEqual(12));
    const start = await rootVar('--color-jade-400');
    expectNear(start, '#ec5151'); // hue 0
    await page.clock.runFor(9000);
    const half = await rootVar('--color-jade-400');
    expect(half).not.toBe(start);
    await expect.poll(phoneTheme).toContain(`--jade-400:${half.slice(0, 3)}`);
    await expect(phoneTheme()).resolves.toContain('--ember-400:#3366ff;');
    await page.clock.runFor(9000);
    expectNear(await rootVar('--color-jade-400'), start);

    await saveFeaturesElsewhere(kiosk, { ...theme, rainbowMode: false });
    await page.clock.runFor(100);
    await expect.poll(() => rootVar('--color-jade-400')).toBe('#ff8800');
    await expect.poll(phoneTheme).toContain(hostThemeText('#ff8800', '#3366ff'));
  });

  it('keeps stray gestures off the kiosk and hides an idle mouse cursor', async () => {
    const { page } = await signIn({}, undefined, { clock: true, touch: true });
    const cancelled = await page.evaluate(() => {
      const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.body.dispatchEvent(menu);
      const touch = (id: number) => new Touch({ identifier: id, target: document.body, clientX: 100 + id * 50, clientY: 100 });
      const pinch = new TouchEvent('touchstart', { bubbles: true, cancelable: true, touches: [touch(1), touch(2)] });
      document.body.dispatchEvent(pinch);
      const one = new TouchEvent('touchstart', { bubbles: true, cancelable: true, touches: [touch(1)] });
      document.body.dispatchEvent(one);
      return [menu.defaultPrevented, pinch.defaultPrevented, one.defaultPrevented];
    });
    expect(cancelled).toEqual([true, true, false]);

    const hidden = () => page.evaluate(() => document.documentElement.classList.contains('vx-cursor-hidden'));
    await page.mouse.move(300, 300);
    await page.clock.runFor(7000);
    await expect(hidden()).resolves.toBe(false);
    await page.clock.runFor(1500);
    await expect(hidden()).resolves.toBe(true);
    await page.touchscreen.tap(640, 300);
    await expect(hidden()).resolves.toBe(true);
    await page.mouse.move(310, 310);
    await expect(hidden()).resolves.toBe(false);
  });
});

afterAll(async () => {
  await Promise.all(contexts.map((c) => c.close().catch(() => {})));
});
