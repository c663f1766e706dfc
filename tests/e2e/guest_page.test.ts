// The guest remote page on a phone-sized browser against the real host in serve mode, with
// the kiosk's side played by this process over loopback.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { LocalLibraryClient } from '../../ui/library/local_library_client';
import { launchBrowser } from '../support/browser';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';

const SHOTS = process.env.VX_GUEST_SHOTS ?? '/tmp/guest-shots';

type Json = Record<string, unknown>;

let dir: string;
let host: RunningHost;
let browser: Browser;
let queueBase: string;
let token: string;
let songs: Json[];

async function kiosk(method: 'GET' | 'POST', route: string, body?: unknown): Promise<Json> {
  const res = await fetch(queueBase + route, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return (await res.json()) as Json;
}

const publish = (state: Json) => kiosk('POST', '/api/state', state);

/** Controls the kiosk has taken since the last `reset`; polling it keeps collecting. */
const controls = {
  seen: [] as unknown[][],
  async reset() {
    await this.read();
    this.seen = [];
  },
  async read() {
    const taken = (await kiosk('GET', '/api/controls')).controls as Json[];
    this.seen.push(...taken.map((c) => [c.action, c.value]));
    return this.seen;
  },
};
const sent = () => controls.read();

const stations = [
  { id: 'st-jazz', name: 'Blue Note FM', genre: 'Jazz' },
  { id: 'st-swing', name: 'Swing Street', genre: 'Jazz' },
  { id: 'st-talk', name: 'Night Talk', genre: '' },
];

const songState = (over: Json = {}): Json => ({
  current: songs[0],
  items: [songs[0], { ...songs[1], addedBy: 'Mia' }],
  playing: true,
  positionMs: 65_000,
  volume: 40,
  muted: false,
  currentStarred: false,
  radio: null,
  stations,
  radioEnabled: true,
  ...over,
});

// A fresh phone per page: a fake clock installed by one test belongs to its whole context.
const newPhonePage = async () =>
  (await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 })).newPage();

async function openPage(): Promise<{ page: Page; problems: string[] }> {
  const page = await newPhonePage();
  const problems: string[] = [];
  page.on('console', (m) => {
    // A cover the library has no picture for answers 400; the page hides the image, but the
    // browser still logs the failed load.
    if (m.type() === 'error' && !m.location().url.includes('/art/')) problems.push(`${m.text()} ${m.location().url}`);
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(`${queueBase}/`);
  return { page, problems };
}

const shot = (page: Page, name: string) => page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
const pill = (page: Page) => page.locator('#vx-pill');

beforeAll(async () => {
  dir = tempDir('vx-guest-');
  const folder = path.join(dir, 'music');
  execFileSync(path.join(repoRoot, 'scripts', 'make-corpus'), [folder]);
  mkdirSync(SHOTS, { recursive: true });
  [host, browser] = await Promise.all([startServeMode(), launchBrowser()]);
  const localBase = /local library server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())![1];
  queueBase = /guest queue server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())![1];
  const local = new LocalLibraryClient({ pageBase: () => localBase });
  await local.scan(folder);
  await vi.waitFor(
    async () => {
      if ((await local.getLibrary()).scanning) throw new Error('still scanning');
    },
    { timeout: 30_000, interval: 100 },
  );
  token = /TOKEN = "([0-9a-f]{32})"/.exec(await (await fetch(`${queueBase}/`)).text())![1];
  const found = await fetch(`${queueBase}/api/search?q=Artist%20A`, { headers: { 'X-VX-Token': token } });
  songs = ((await found.json()) as { songs: Json[] }).songs;
  expect(songs.length).toBeGreaterThan(2);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('guest remote page', () => {
  it('shows what the kiosk publishes, for songs and for stations, without console errors', async () => {
    await publish(songState());
    const { page, problems } = await openPage();
    const now = page.locator('#vx-now');
    await expect.poll(() => page.locator('#vx-now-title').textContent()).toBe(songs[0].title);
    expect(await page.title()).toBe('Vellumox — Guest Remote');
    expect(await page.locator('#vx-now-sub').textContent()).toBe(`${songs[0].artist} · ${songs[0].album}`);
    expect(await page.locator('#vx-now-source').textContent()).toBe('Local');
    expect(await page.locator('#vx-play').getAttribute('aria-label')).toBe('Pause');
    expect(await page.locator('#vx-volume-label').textContent()).toBe('40%');
    const rows = page.locator('#vx-queue-list > li');
    expect(await rows.count()).toBe(2);
    expect(await rows.nth(0).getAttribute('class')).toContain('is-current');
    expect(await rows.nth(1).locator('.vx-tag').textContent()).toBe('+ added by Mia');
    expect(await page.locator('#vx-queue-count').textContent()).toMatch(/^2 songs · \d+:\d\d$/);
    expect(await page.locator('#vx-radio-btn').isVisible()).toBe(true);
    // Every tappable control is at least 44 px in both directions.
    const small = await page.evaluate(() =>
      [...document.querySelectorAll('button, input')]
        .filter((n) => n.getClientRects().length > 0)
        .map((n) => ({ id: n.id || n.className, r: n.getBoundingClientRect() }))
        .filter(({ r }) => r.width < 44 || r.height < 44)
        .map(({ id, r }) => `${id} ${r.width}x${r.height}`),
    );
    expect(small).toEqual([]);
    await shot(page, '1-playing-song');

    await publish(songState({ current: null, radio: { id: 'st-swing', name: 'Swing Street', genre: 'Jazz' }, currentStarred: false }));
    await expect.poll(() => page.locator('#vx-now-title').textContent()).toBe('Swing Street');
    expect(await page.locator('#vx-now-sub').textContent()).toBe('Internet Radio · Jazz');
    expect(await page.locator('#vx-now-badge').textContent()).toBe('Live');
    expect(await page.locator('#vx-now-source').textContent()).toBe('Radio');
    for (const hidden of ['#vx-progress', '#vx-star']) expect(await page.locator(hidden).isVisible()).toBe(false);
    expect(await page.locator('#vx-queue-note').textContent()).toBe('The playlist waits behind the station.');
    expect(await now.locator('#vx-stop-radio').isVisible()).toBe(true);
    await shot(page, '2-station');

    // Next and previous step through the published stations, wrapping around.
    await controls.reset();
    await page.locator('#vx-next').tap();
    await page.locator('#vx-prev').tap();
    await page.locator('#vx-stop-radio').tap();
    await expect.poll(() => pill(page).textContent()).toBe('Station stopped');
    await expect.poll(sent).toEqual([
      ['play_radio', 'st-talk'],
      ['play_radio', 'st-jazz'],
      ['stop_radio', null],
    ]);

    // The sheet lists the kiosk's stations under genre headings and marks the one on air.
    await page.locator('#vx-radio-btn').tap();
    const sheet = page.locator('#vx-sheet');
    expect(await sheet.locator('#vx-station-count').textContent()).toBe('3 stations');
    expect(await sheet.locator('.vx-genre').allTextContents()).toEqual(['Jazz', 'Other']);
    expect(await sheet.locator('.is-on-air .vx-onair').textContent()).toBe('On air');
    await shot(page, '5-radio-sheet');

    // Directory results: only plain http(s) favicons without credentials are loaded.
    await page.route('**/api/radio/search?q=*', (route) =>
      route.fulfill({
        json: {
          stations: [
            { id: 'rb:1', name: 'Good Icon', genre: 'jazz', country: 'France', bitrate: 128, favicon: `${queueBase}/logo.png` },
            { id: 'rb:2', name: 'Script Icon', genre: '', country: '', bitrate: 0, favicon: 'javascript:alert(1)' },
            { id: 'rb:3', name: 'Credential Icon', genre: 'pop', country: '', bitrate: 0, favicon: 'http://u:p@example.test/i.png' },
            { id: 'rb:4', name: 'Spaced Icon', genre: '', country: 'Peru', bitrate: 64, favicon: 'http://example.test/a b.png' },
          ],
        },
      }),
    );
    await sheet.getByRole('tab', { name: 'Search' }).tap();
    await sheet.locator('#vx-radio-q').fill('jazz');
    const found = sheet.locator('#vx-radio-results .vx-station-btn');
    await expect.poll(() => found.count()).toBe(4);
    expect(await found.locator('.vx-row-meta').allTextContents()).toEqual(['jazz · France · 128 kbps', 'pop', 'Peru · 64 kbps']);
    expect(await found.evaluateAll((rows) => rows.map((r) => r.querySelector('img')?.getAttribute('src') ?? null))).toEqual([
      `${queueBase}/logo.png`,
      null,
      null,
      null,
    ]);
    await shot(page, '5b-radio-search');
    await sheet.getByRole('tab', { name: 'Stations' }).tap();
    await sheet.getByRole('button', { name: /Night Talk/ }).tap();
    await expect.poll(() => pill(page).textContent()).toBe('Tuning in to Night Talk');
    expect(await sheet.isVisible()).toBe(false);
    await expect.poll(sent).toEqual([
      ['play_radio', 'st-talk'],
      ['play_radio', 'st-jazz'],
      ['stop_radio', null],
      ['play_radio', 'st-talk'],
    ]);

    // With one station that is not in the list, stepping is not offered.
    await publish(songState({ current: null, radio: { id: 'rb:x', name: 'Elsewhere', genre: '' }, stations: [stations[0]] }));
    await expect.poll(() => page.locator('#vx-now-title').textContent()).toBe('Elsewhere');
    expect(await page.locator('#vx-next').isVisible()).toBe(false);
    expect(await page.locator('#vx-now-sub').textContent()).toBe('Internet Radio');

    await publish({});
    await expect.poll(() => page.locator('#vx-now-title').textContent()).toBe('Nothing playing yet');
    expect(await page.locator('#vx-queue-empty').isVisible()).toBe(true);
    expect(await page.locator('#vx-radio-btn').isVisible()).toBe(false);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it('searches the real library and adds a song under the stored name', async () => {
    await publish(songState());
    const { page, problems } = await openPage();
    const name = page.locator('#vx-guest-name');
    await name.pressSequentially('Sam the bartender of the night');
    expect(await name.inputValue()).toBe('Sam the bartende');
    await name.fill('  Sam ');
    expect(await page.evaluate(() => localStorage.getItem('vx:guest.name'))).toBe('Sam');

    const box = page.locator('#vx-search');
    await box.pressSequentially('F');
    await page.waitForTimeout(500);
    expect(await page.locator('#vx-results').isVisible()).toBe(false);
    expect(await box.inputValue()).toBe('F');
    await box.pressSequentially('irst');
    const rows = page.locator('#vx-results-list > li');
    await expect.poll(() => rows.count()).toBeGreaterThan(0);
    const first = rows.filter({ hasText: 'First' }).first();
    await shot(page, '4-search-results');
    await first.locator('.vx-add').tap();
    await expect.poll(() => pill(page).textContent()).toBe('Added: First as Sam');
    expect(await first.locator('.vx-add').textContent()).toBe('✓');

    const pending = (await kiosk('GET', '/api/pending')).songs as Json[];
    expect(pending).toHaveLength(1);
    expect(pending[0]).toMatchObject({ title: 'First', source: 'local', addedBy: 'Sam' });

    await box.fill('zzzz-nothing');
    await expect.poll(() => page.locator('#vx-results-empty').textContent()).toBe('No matches for "zzzz-nothing"');
    expect(await page.locator('#vx-results-count').textContent()).toBe('0');
    await page.locator('#vx-search-clear').tap();
    expect(await box.inputValue()).toBe('');
    expect(await page.locator('#vx-results').isVisible()).toBe(false);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it('shows only the latest search answer and keeps rows when an answer is not JSON', async () => {
    const { page } = await openPage();
    const song = (title: string) => ({ id: title, title, artist: 'Band', source: 'local' });
    let releaseSlow!: () => void;
    const slowGate = new Promise<void>((r) => (releaseSlow = r));
    await page.route('**/api/search?q=slow*', async (route) => {
      await slowGate;
      await route.fulfill({ json: { songs: [song('Stale')] } });
    });
    await page.route('**/api/search?q=fast*', (route) => route.fulfill({ json: { songs: [song('Fresh')] } }));
    await page.route('**/api/search?q=broken*', (route) => route.fulfill({ status: 200, body: 'oops' }));

    const box = page.locator('#vx-search');
    await box.fill('slow');
    await box.press('Enter');
    await box.fill('fast');
    await box.press('Enter');
    const titles = () => page.locator('#vx-results-list .vx-row-title').allTextContents();
    await expect.poll(titles).toEqual(['Fresh']);
    releaseSlow();
    await page.waitForTimeout(300);
    expect(await titles()).toEqual(['Fresh']);

    await box.fill('broken');
    await box.press('Enter');
    await expect.poll(() => pill(page).textContent()).toBe('Search failed: invalid JSON response');
    expect(await titles()).toEqual(['Fresh']);
    await page.context().close();
  });

  it('sends every control with its value, limiting slider updates while they move', async () => {
    await publish(songState({ current: { ...songs[0], duration: 200 } }));
    const { page } = await openPage();
    await expect.poll(() => page.locator('#vx-total').textContent()).toBe('3:20');
    await controls.reset();

    await page.locator('#vx-play').tap();
    await page.locator('#vx-star').tap();
    expect(await page.locator('#vx-star').getAttribute('aria-pressed')).toBe('true');
    await page.locator('#vx-mute').tap();
    expect(await page.locator('#vx-mute').getAttribute('aria-pressed')).toBe('true');
    await page.locator('#vx-queue-list .vx-remove').nth(1).tap();
    // Each tap is its own request, so two taps close together may arrive in either order.
    const byAction = async () => [...(await sent())].sort((a, b) => String(a[0]).localeCompare(String(b[0])));
    await expect.poll(byAction).toEqual([
      ['play_pause', null],
      ['remove', 1],
      ['star', null],
      ['toggle_mute', null],
    ]);
    await controls.reset();

    // Frozen time: a whole drag falls inside one interval, so the first value and the value
    // at release are all that is sent.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60_000);
    const drag = async (selector: string, fractions: number[]) => {
      const box = (await page.locator(selector).boundingBox())!;
      const y = box.y + box.height / 2;
      // The thumb is 20 px wide; its centre travels between 10 px from either end.
      const x = (f: number) => box.x + 10 + f * (box.width - 20);
      await page.mouse.move(x(fractions[0]), y);
      await page.mouse.down();
      for (const f of fractions.slice(1)) await page.mouse.move(x(f), y, { steps: 2 });
      await page.mouse.up();
    };
    await drag('#vx-volume', [0.2, 0.4, 0.6, 0.8, 0.9]);
    await drag('#vx-seek', [0.1, 0.3, 0.5]);
    await expect.poll(sent).toEqual([
      ['set_volume', 20],
      ['set_volume', 90],
      ['seek', 20],
      ['seek', 100],
    ]);
    expect(await page.locator('#vx-elapsed').textContent()).toBe('1:40');
    expect(await page.locator('#vx-volume-label').textContent()).toBe('90%');
    await page.context().close();
  });

  it('backs off while the jukebox is unreachable and says when it is back', async () => {
    await publish(songState());
    const page = await newPhonePage();
    // Record when each queue poll starts, in the page's own (fake) time.
    await page.addInitScript(() => {
      const w = window as unknown as { __polls: number[] };
      w.__polls = [];
      const real = window.fetch.bind(window);
      window.fetch = (input, init) => {
        if (String(input).startsWith('/api/queue')) w.__polls.push(Date.now());
        return real(input, init);
      };
    });
    await page.clock.install();
    await page.goto(`${queueBase}/`);
    await expect.poll(() => page.locator('#vx-now-title').textContent()).toBe(songs[0].title);
    await page.clock.pauseAt(Date.now() + 5_000);
    await page.waitForTimeout(200);

    // The queue server is left running; the page only sees its queue polls fail.
    await page.route('**/api/queue', (route) => route.abort('connectionrefused'));
    const polls = () => page.evaluate(() => (window as unknown as { __polls: number[] }).__polls);
    const before = (await polls()).length;
    for (let s = 0; s < 95; s++) {
      await page.clock.runFor(1000);
      await page.waitForTimeout(80);
    }
    const failing = (await polls()).slice(before);
    const gaps = failing.slice(1).map((t, i) => t - failing[i]);
    expect(gaps).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    expect(await pill(page).textContent()).toBe('Jukebox unreachable, retrying');
    await shot(page, '6-offline');

    // Coming back to the foreground retries at once.
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await expect.poll(async () => (await polls()).length).toBe(before + failing.length + 1);

    await page.unroute('**/api/queue');
    for (let s = 0; s < 31 && (await pill(page).textContent()) !== 'Reconnected'; s++) {
      await page.clock.runFor(1000);
      await page.waitForTimeout(40);
    }
    expect(await pill(page).textContent()).toBe('Reconnected');
    await page.clock.runFor(2500);
    expect(await pill(page).isVisible()).toBe(false);
    await page.context().close();
  });

  it('restyles an open page when the kiosk changes its theme', async () => {
    const { page, problems } = await openPage();
    const accent = () =>
      page.evaluate(() => getComputedStyle(document.getElementById('vx-play')!).backgroundColor);
    expect(await accent()).toBe('rgb(45, 212, 191)');
    // The kiosk's set_theme command, through serve mode's bridge route.
    const setTheme = async (vars: string) => {
      const res = await fetch(`${host.origin}/__vx/invoke`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Origin: host.origin },
        body: JSON.stringify({ cmd: 'set_theme', args: { vars } }),
      });
      expect(res.status).toBe(200);
    };
    await setTheme('--jade-300:#ffb3b3;--jade-400:#ff0000;--jade-500:#cc0000;--jade-600:#9e0000;--ember-400:#ff0000;');
    await expect.poll(accent, { timeout: 5000 }).toBe('rgb(255, 0, 0)');
    await setTheme('');
    await expect.poll(accent, { timeout: 5000 }).toBe('rgb(45, 212, 191)');
    expect(problems).toEqual([]);
    await page.context().close();
  });
});
