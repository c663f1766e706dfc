// The radio screen in chromium against the real host in serve mode and a fake radio
// directory on loopback. No station is reachable from here (the proxy refuses loopback
// streams and there is no internet), which is how the error and restart paths are seen.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';
import { readFileSync } from 'node:fs';
import { openKiosk } from '../support/kiosk';
import { writeStationAudio, writeToneAlbum } from '../support/media';
import { haveRadioTestHost, radioTestHostBinary, startFakeStation, startRadioTestHost } from '../support/radio';

let host: RunningHost;
let browser: Browser;
let directory: http.Server;
let context: BrowserContext | undefined;
const searches: string[] = [];
const shotsDir = process.env.VX_SCREENSHOTS;

const found = [
  { stationuuid: 'uuid-tagless', name: 'Tagless FM', url: 'http://tagless.example/stream', url_resolved: 'http://tagless.example/live', lastcheckok: 1, clickcount: 50, country: 'Norway', language: 'norwegian', codec: 'MP3', bitrate: 128, tags: '' },
  { stationuuid: 'uuid-jazz', name: 'Jazz Corner', url: 'http://jazz.example/stream', url_resolved: '', lastcheckok: 1, clickcount: 20, country: '', language: '', codec: '', bitrate: 0, tags: 'jazz,smooth' },
];

beforeAll(async () => {
  directory = http.createServer((req, res) => {
    const headers = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*', 'Content-Type': 'application/json' };
    if (req.method === 'OPTIONS') return void res.writeHead(204, headers).end();
    searches.push(req.url ?? '');
    const url = new URL(req.url ?? '/', 'http://directory');
    const text = (url.searchParams.get('name') ?? url.searchParams.get('tagList') ?? '').toLowerCase();
    const body = text.includes('nothing') ? [] : found;
    res.writeHead(200, headers).end(JSON.stringify(body));
  });
  await new Promise<void>((r) => directory.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${(directory.address() as AddressInfo).port}`;
  [host, browser] = await Promise.all([startServeMode({ env: { VELLUMOX_RADIO_DIRECTORY: base } }), launchBrowser()]);
}, 120_000);

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  await new Promise((r) => directory?.close(r));
});

async function openRadio(): Promise<Page> {
  await context?.close();
  const folder = writeToneAlbum(tempDir('vx-radio-'), [['Quiet', 440, 2]]);
  let page: Page;
  ({ context, page } = await openKiosk(browser, host, { source: 'local', folder }));
  await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Radio', exact: true }).click();
  await view(page).getByRole('heading', { name: 'Internet Radio' }).waitFor();
  await page.waitForTimeout(400); // past the shell's guard against a tap landing twice
  return page;
}

const view = (page: Page) => page.locator('section[data-view="radio"]');
const row = (page: Page, name: string) => view(page).locator(`li[data-station="${name}"]`);
const status = (page: Page) => view(page).getByRole('status');
const bar = (page: Page) => page.getByRole('contentinfo', { name: 'Now playing' });
/** Waits until the field of that name takes the keys. */
const active = (page: Page, name: string) =>
  expect.poll(() => view(page).getByRole('textbox', { name, exact: true }).getAttribute('data-active')).not.toBeNull();
const shoot = async (page: Page, name: string) => {
  if (shotsDir) await page.screenshot({ path: path.join(repoRoot, shotsDir, `${name}.png`) });
};

describe('radio screen', () => {
  it('opens a genre, plays a preset, shows its error on the row and in the header, and restarts it on a tap', async () => {
    const page = await openRadio();
    const opens: string[] = [];
    page.on('request', (r) => {
      if (r.url().includes('/radio/stream?')) opens.push(r.url());
    });
    expect(await status(page).textContent()).toBe('Tap a genre to open its stations');
    expect(await view(page).getByText('Tap the ♥ on any station to keep it here.').isVisible()).toBe(true);
    await shoot(page, 'radio');
    await view(page).getByRole('button', { name: /^Jazz \d+ stations?$/ }).click();
    await view(page).getByRole('heading', { name: 'Jazz' }).waitFor();
    const first = view(page).locator('li[data-station]').first();
    const name = (await first.getAttribute('data-station'))!;
    await first.locator('button').first().click();
    // Unreachable from here: the player reports it in the header and on the row.
    await expect.poll(() => status(page).textContent(), { timeout: 20_000 }).toMatch(/station|connect/i);
    expect(await row(page, name).getAttribute('data-playing')).not.toBeNull();
    expect(await view(page).locator(`li[data-station="${name}"] [data-error]`).count()).toBe(1);
    await shoot(page, 'radio-genre-error');
    // A tap while it reports an error starts it again: a new connection through the proxy.
    const before = opens.length;
    expect(before).toBeGreaterThan(0);
    await row(page, name).locator('button').first().click();
    await expect.poll(() => opens.length).toBeGreaterThan(before);
    expect(await row(page, name).getAttribute('data-playing')).not.toBeNull();
    // The station keeps its own genre, on the phones too.
    const phone = await browser.newPage({ viewport: { width: 390, height: 844 } });
    await phone.goto(`${queueBase()}/`);
    await expect.poll(() => phone.locator('#vx-now-sub').textContent()).toBe('Internet Radio · Jazz');
    await phone.close();
  });

  it('searches the directory, keeps a result without tags as a RadioBrowser favourite, and says when nothing is found', async () => {
    const page = await openRadio();
    await view(page).getByRole('textbox', { name: 'Search RadioBrowser' }).click();
    await active(page, 'Search RadioBrowser');
    await page.keyboard.type('norway');
    await view(page).getByRole('button', { name: 'Search', exact: true }).click();
    await view(page).getByText('2 results. Tap to listen').waitFor();
    expect(await row(page, 'Tagless FM').innerText()).toContain('Norway · norwegian · MP3 128k');
    expect(await row(page, 'Jazz Corner').innerText()).toContain('http://jazz.example/stream');
    await row(page, 'Tagless FM').getByRole('button', { name: 'Add Tagless FM to favorites' }).click();
    const favorites = await page.evaluate(() => JSON.parse(localStorage.getItem('vx:radio.favorites') ?? '[]'));
    expect(favorites).toEqual([{ id: 'uuid-tagless', name: 'Tagless FM', url: 'http://tagless.example/live', genre: 'RadioBrowser' }]);
    expect(await view(page).locator('section').first().getByText('Tagless FM').isVisible()).toBe(true);

    await page.keyboard.press('Control+a');
    for (let i = 0; i < 6; i++) await page.keyboard.press('Backspace');
    await page.keyboard.type('nothing');
    await page.keyboard.press('Enter');
    await view(page).getByText('No working stations found for “nothing”.').waitFor();
  });

  it('adds a custom station only with a stream address, plays it, and deletes it while it plays', async () => {
    const page = await openRadio();
    await view(page).getByRole('button', { name: 'Add station' }).click();
    const save = view(page).getByRole('button', { name: 'Save & play' });
    await active(page, 'Station name');
    await page.keyboard.type('My Stream');
    await page.keyboard.press('Enter'); // Next: to the address field
    await active(page, 'Stream URL');
    for (const bad of ['radio.example/live', 'http://radio.example/my live']) {
      await page.keyboard.type(bad);
      expect(await save.isDisabled()).toBe(true);
      for (let i = 0; i < bad.length; i++) await page.keyboard.press('Backspace');
    }
    await page.keyboard.type('http://127.0.0.1:9/live');
    expect(await save.isEnabled()).toBe(true);
    await save.click();
    await row(page, 'My Stream').waitFor();
    expect(await row(page, 'My Stream').getAttribute('data-playing')).not.toBeNull();
    await expect.poll(async () => (await (await fetch(`${queueBase()}/api/queue`)).json()).radio?.genre).toBe('Custom');

    // A phone's "play_radio" names the custom station by id: the kiosk finds it in its own list.
    await row(page, 'My Stream').locator('button').first().click(); // it errs here, so this restarts it
    await page.getByRole('contentinfo', { name: 'Now playing' }).getByRole('button', { name: 'Stop radio' }).click();
    await expect.poll(() => status(page).textContent()).toBe('Tap a genre to open its stations');
    const id = await page.evaluate(() => JSON.parse(localStorage.getItem('vx:radio.custom') ?? '[]')[0].id as string);
    const token = /TOKEN = "([0-9a-f]{32})"/.exec(await (await fetch(`${queueBase()}/`)).text())![1];
    await fetch(`${queueBase()}/api/control`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-VX-Token': token },
      body: JSON.stringify({ action: 'play_radio', value: id }),
    });
    await expect.poll(() => row(page, 'My Stream').getAttribute('data-playing'), { timeout: 5_000 }).not.toBeNull();

    await row(page, 'My Stream').getByRole('button', { name: 'Remove station My Stream' }).click();
    await view(page).getByText('No custom stations yet. Add your own stream above.').waitFor();
    await expect.poll(() => status(page).textContent()).toBe('Tap a genre to open its stations');
  });

  // A loopback address is refused on purpose and says so; the song the station took over
  // goes on by itself from where it stood.
  it('says why a local station is refused and hands the room back to the song it interrupted', async () => {
    await context?.close();
    const folder = writeToneAlbum(tempDir('vx-radio-song-'), [['Long Song', 330, 60]]);
    let page: Page;
    ({ context, page } = await openKiosk(browser, host, { source: 'local', folder, watchMedia: true }));
    await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Albums', exact: true }).click();
    await page.locator('section[data-view="albums"]').getByRole('button', { name: /Probe Album/ }).click();
    await page.locator('section[data-view="album-detail"]').getByRole('button', { name: 'Play Now' }).click();
    const media = () =>
      page.evaluate(() => {
        const m = (window as unknown as { __media?: HTMLMediaElement }).__media;
        return { src: m?.currentSrc ?? '', time: m?.currentTime ?? 0, paused: m?.paused ?? true };
      });
    await expect.poll(async () => (await media()).time, { timeout: 15_000 }).toBeGreaterThan(3);

    await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Radio', exact: true }).click();
    await view(page).getByRole('heading', { name: 'Internet Radio' }).waitFor();
    await page.waitForTimeout(400);
    await view(page).getByRole('button', { name: 'Add station' }).click();
    await active(page, 'Station name');
    await page.keyboard.type('Back Room');
    await page.keyboard.press('Enter');
    await active(page, 'Stream URL');
    await page.keyboard.type('http://127.0.0.1:8000/live');
    const stoppedAt = (await media()).time;
    await view(page).getByRole('button', { name: 'Save & play' }).click();

    await expect.poll(() => status(page).textContent(), { timeout: 15_000 }).toBe(
      "Stations on this computer or this network can't be played here.",
    );
    expect(await view(page).locator('li[data-station="Back Room"] [data-error]').count()).toBe(1);
    await bar(page).getByText('Long Song').waitFor();
    await expect.poll(async () => (await media()).src, { timeout: 10_000 }).toContain('/stream');
    await expect.poll(async () => (await media()).paused).toBe(false);
    const resumed = (await media()).time;
    expect(resumed).toBeGreaterThanOrEqual(stoppedAt - 0.5);
    expect(resumed).toBeLessThan(stoppedAt + 5);
  });
});

function queueBase(): string {
  return /guest queue server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())![1];
}

describe('radio screen with a station that plays', () => {
  const title = haveRadioTestHost()
    ? 'adds a custom station that plays through the radio proxy, and stops it by tapping its row'
    : `station through the radio proxy: SKIPPED, ${radioTestHostBinary} is missing (build it with scripts/build tests)`;
  it.skipIf(!haveRadioTestHost())(title, async () => {
    const dir = tempDir('vx-radio-play-');
    const { file, bytesPerSecond } = writeStationAudio(path.join(dir, 'station.mp3'), 20);
    const station = await startFakeStation(readFileSync(file), { dropAfter: 60 * bytesPerSecond, chunk: 4000, everyMs: 250 });
    // A library server whose real radio proxy reaches the fake station under a public name;
    // the kiosk page takes it for its local library server.
    const radioHost = await startRadioTestHost({ 'radio.example.com': station.port });
    try {
      await context?.close();
      context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      await page.addInitScript((base) => {
        Object.defineProperty(window, '__VX_LOCAL_BASE__', { get: () => base, set: () => {}, configurable: false });
        const play = HTMLMediaElement.prototype.play;
        HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
          (window as unknown as { __media: HTMLMediaElement }).__media = this;
          return play.call(this);
        };
      }, radioHost.base);
      await page.goto(`${host.origin}/`);
      await page.evaluate((f) => {
        localStorage.setItem('vx:warmup.art.dismissed', '1');
        localStorage.setItem('vx:local', JSON.stringify({ source: 'local', path: f }));
      }, writeToneAlbum(dir, [['Quiet', 440, 2]]));
      await page.reload();
      await page.getByRole('button', { name: 'Start Listening' }).click();
      await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Radio', exact: true }).click();
      await view(page).getByRole('heading', { name: 'Internet Radio' }).waitFor();
      await page.waitForTimeout(400);

      await view(page).getByRole('button', { name: 'Add station' }).click();
      await active(page, 'Station name');
      await page.keyboard.type('Probe FM');
      await page.keyboard.press('Enter');
      await active(page, 'Stream URL');
      await page.keyboard.type('http://radio.example.com:8000/live');
      await view(page).getByRole('button', { name: 'Save & play' }).click();
      const time = () => page.evaluate(() => (window as unknown as { __media?: HTMLMediaElement }).__media?.currentTime ?? 0);
      await expect.poll(time, { timeout: 20_000 }).toBeGreaterThan(1);
      await expect.poll(() => status(page).textContent()).toBe('● LIVE — Probe FM');
      expect(await row(page, 'Probe FM').getByText('Stop').isVisible()).toBe(true);
      await shoot(page, 'radio-playing');

      await row(page, 'Probe FM').locator('button').first().click();
      await expect.poll(() => status(page).textContent()).toBe('Tap a genre to open its stations');
      expect(await row(page, 'Probe FM').getAttribute('data-playing')).toBeNull();
    } finally {
      await radioHost.stop();
      await station.close();
    }
  });
});

