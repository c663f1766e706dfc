// A venue's first night, end to end, as a person would live it: the real host in serve mode,
// the kiosk at 1280 x 800 with touch, a guest's phone at 390 x 844, and a restart of the host
// half-way. The steps run in order and share the one kiosk; each asserts what someone in the
// room would see or hear, not only that nothing threw.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';
import { queueTitles, readPhoneQueueDialog, watchForText } from '../support/kiosk';
import { writeStationAudio, writeToneAlbum } from '../support/media';
import { haveRadioTestHost, radioTestHostBinary, startFakeStation, startRadioTestHost, type FakeStation, type RadioTestHost } from '../support/radio';

let host: RunningHost;
let browser: Browser;
let folder: string;
let dataDir: string;
let kioskContext: BrowserContext;
let kiosk: Page;
let phoneContext: BrowserContext | undefined;
let station: FakeStation;
let radioHost: RadioTestHost;
let favouriteStation = '';
const shotsDir = process.env.VX_SCREENSHOTS;

// The directory of stations stays on loopback: a closed port, as no step searches it.
const hostEnv = { VELLUMOX_RADIO_DIRECTORY: 'http://127.0.0.1:9' };

beforeAll(async () => {
  if (!haveRadioTestHost()) throw new Error(`${radioTestHostBinary} is missing: build it with scripts/build tests`);
  const dir = tempDir('vx-night-');
  // A short first song, so its crossfade into the second comes soon.
  folder = writeToneAlbum(dir, [['Opening Act', 440, 7], ['Second Wind', 494, 40], ['Third Round', 523, 40], ['Last Call', 587, 40], ['Encore', 659, 40]]);
  const { file, bytesPerSecond } = writeStationAudio(path.join(dir, 'station.mp3'), 20);
  station = await startFakeStation(readFileSync(file), { dropAfter: 600 * bytesPerSecond, chunk: 4000, everyMs: 250 });
  dataDir = tempDir('vx-night-data-');
  [host, browser, radioHost] = await Promise.all([
    startServeMode({ dataDir, env: hostEnv }),
    launchBrowser(),
    startRadioTestHost({ 'radio.example.com': station.port }),
  ]);
  kioskContext = await browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: true });
  // The player's element is not in the document: keep it, and sample its volume over time.
  await kioskContext.addInitScript(() => {
    type W = { __media?: HTMLMediaElement; __volumes: { src: string; volume: number; paused: boolean }[] };
    const w = window as unknown as W;
    w.__volumes = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
      w.__media = this;
      return play.call(this);
    };
    setInterval(() => {
      const m = w.__media;
      if (m) w.__volumes.push({ src: m.currentSrc, volume: m.volume, paused: m.paused });
    }, 100);
  });
  kiosk = await kioskContext.newPage();
}, 180_000);

afterAll(async () => {
  await phoneContext?.close();
  await kioskContext?.close();
  await browser?.close();
  await host?.stop();
  await radioHost?.stop();
  await station?.close();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

const nav = (page: Page) => page.getByRole('navigation', { name: 'Library' });
const tab = async (name: string) => {
  await nav(kiosk).getByRole('button', { name, exact: true }).tap();
  await kiosk.waitForTimeout(400); // past the guard against a tap landing twice
};
const view = (id: string) => kiosk.locator(`section[data-view="${id}"]`);
const bar = () => kiosk.getByRole('contentinfo', { name: 'Now playing' });
const badge = () => kiosk.getByRole('status', { name: 'Credits' });
const mediaTime = () => kiosk.evaluate(() => (window as unknown as { __media?: HTMLMediaElement }).__media?.currentTime ?? 0);
const mediaSrc = () => kiosk.evaluate(() => (window as unknown as { __media?: HTMLMediaElement }).__media?.currentSrc ?? '');
const queueBase = () => /guest queue server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())![1];
// Waits for what crosses processes (the host, the phone's polling) with room for a busy machine.
const poll = <T>(read: () => Promise<T> | T) => expect.poll(read, { timeout: 10_000 });
const shoot = async (page: Page, name: string) => {
  if (shotsDir) await page.screenshot({ path: path.join(repoRoot, shotsDir, `${name}.png`) });
};

/** The element's time moves on: someone in the room hears it. */
async function heard(): Promise<void> {
  const from = await mediaTime();
  await expect.poll(mediaTime, { timeout: 15_000 }).toBeGreaterThan(from + 1);
}

async function openOptionsGroup(opener: () => Promise<void>, group: string): Promise<void> {
  await opener();
  const dialog = kiosk.getByRole('dialog', { name: 'Options' });
  await dialog.getByRole('heading', { name: 'Options' }).waitFor();
  await kiosk.waitForTimeout(400);
  await dialog.getByRole('button', { name: new RegExp(`^${group}`) }).tap();
  await dialog.getByRole('button', { name: 'Back to all options' }).waitFor();
  await kiosk.waitForTimeout(400);
}

async function closeOptions(): Promise<void> {
  await kiosk.keyboard.press('Escape');
  await kiosk.keyboard.press('Escape');
  await kiosk.getByRole('dialog', { name: 'Options' }).waitFor({ state: 'hidden' });
}

async function signIn(): Promise<void> {
  await kiosk.getByRole('button', { name: 'Start Listening' }).tap();
  await nav(kiosk).waitFor({ timeout: 30_000 });
}

describe('a first night at the venue', () => {
  it('the operator turns the in-app options on, signs in to the music folder and watches the first scan', async () => {
    await kiosk.goto(`${host.origin}/`);
    await kiosk.getByRole('button', { name: 'Start Listening' }).waitFor();
    const sawFirstScan = await watchForText(kiosk, 'Scanning your library…');
    await openOptionsGroup(() => kiosk.getByRole('button', { name: 'Options' }).tap(), 'Features');
    await kiosk.getByRole('switch', { name: 'Options button inside the app' }).tap();
    await closeOptions();

    await kiosk.getByRole('radio', { name: /^Local Library/ }).tap();
    const field = kiosk.getByRole('textbox', { name: 'Music folder on this device', exact: true });
    await field.tap();
    await poll(() => field.getAttribute('data-active')).not.toBeNull();
    await kiosk.keyboard.type(folder);
    await signIn();
    expect(await sawFirstScan()).toBe(true);
    await kiosk.getByRole('heading', { name: 'Your Local Library' }).waitFor();
  });

  it('browses to the album and plays it; the first song crossfades into the second', async () => {
    await tab('Albums');
    await poll(() => view('albums').getByText(/^\d+ albums?$/).textContent()).toBe('1 album');
    await view('albums').getByRole('button', { name: /^Probe Album/ }).tap();
    await kiosk.waitForTimeout(400);
    await view('album-detail').getByRole('button', { name: 'Play Now' }).tap();
    await poll(() => queueTitles(kiosk)).toEqual(['Opening Act', 'Second Wind', 'Third Round', 'Last Call', 'Encore']);
    await heard();
    const firstSrc = await mediaSrc();

    // The short first song ends into the second with a dip in volume across the change.
    await expect.poll(() => bar().getByText('Second Wind').count(), { timeout: 20_000 }).toBe(1);
    await heard();
    const samples = await kiosk.evaluate(() => (window as unknown as { __volumes: { src: string; volume: number; paused: boolean }[] }).__volumes);
    const first = samples.filter((s) => s.src === firstSrc && !s.paused).map((s) => s.volume);
    const second = samples.filter((s) => s.src !== firstSrc && s.src !== '' && !s.paused).map((s) => s.volume);
    const full = Math.max(...first);
    expect(full).toBeGreaterThan(0);
    expect(Math.min(...first.slice(first.indexOf(full)))).toBeLessThan(full / 2);
    expect(second[0]).toBeLessThan(full / 2);
    await expect.poll(async () => (await kiosk.evaluate(() => (window as unknown as { __media: HTMLMediaElement }).__media.volume)), { timeout: 10_000 }).toBe(full);
    expect(await queueTitles(kiosk)).toEqual(['Second Wind', 'Third Round', 'Last Call', 'Encore']);

    // A star for the song that fills the floor.
    await bar().getByRole('button', { name: 'Favorite' }).tap();
    await poll(() => bar().getByRole('button', { name: 'Favorite' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('coin-op goes on: coins from the pulse key buy a song, and the badge counts them down', async () => {
    await openOptionsGroup(() => kiosk.getByRole('banner').getByRole('button', { name: 'Options' }).tap(), 'Features');
    await kiosk.getByRole('switch', { name: 'Credit system (coin-op)' }).tap();
    await closeOptions();
    await poll(() => badge().innerText()).toBe('Insert coin');
    // The song already playing plays on; locked, its seek slider no longer moves it.
    expect(await bar().getByRole('slider', { name: 'Seek' }).getAttribute('title')).toBe('Seek locked in coin-op mode');

    for (const shown of ['1 credit', '2 credits', '3 credits']) {
      await kiosk.keyboard.press('F12');
      await poll(() => badge().innerText()).toBe(shown);
    }
    const track = view('album-detail').getByRole('listitem').filter({ hasText: 'Encore' }).getByRole('button').first();
    await track.tap();
    await kiosk.getByRole('toolbar', { name: 'Selection' }).getByRole('button', { name: 'Play Selected' }).tap();
    await expect.poll(() => bar().getByText('Encore').count(), { timeout: 10_000 }).toBe(1);
    await heard();
    await poll(() => badge().innerText()).toBe('2 credits');
    // Bought songs join the end of the queue and play from there; the song they cut off
    // leaves it, as a skipped song does, so the end of the queue never plays it again.
    expect(await queueTitles(kiosk)).toEqual(['Third Round', 'Last Call', 'Encore', 'Encore']);
    await shoot(kiosk, 'first-night-coin-op');
  });

  it('a guest opens the page from the QR code, adds a song and skips to it from the phone, paying one credit', async () => {
    const offered = await readPhoneQueueDialog(kiosk, (button) => button.tap());
    if (offered) {
      expect(offered.decoded).toBe(offered.shown);
      // The phone reaches the same guest server; tests stay on loopback.
      expect(new URL(offered.decoded).port).toBe(new URL(queueBase()).port);
    }
    const dialog = kiosk.getByRole('dialog', { name: 'Phone Queue' });
    await dialog.getByRole('button', { name: 'Close', exact: true }).last().tap();

    phoneContext = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const phone = await phoneContext.newPage();
    await phone.goto(`${queueBase()}/`);
    await poll(() => phone.locator('#vx-now-title').textContent()).toBe('Encore');
    await phone.locator('#vx-guest-name').fill('Sam');
    await phone.locator('#vx-search').pressSequentially('Last Call');
    const row = phone.locator('#vx-results-list > li').filter({ hasText: 'Last Call' }).first();
    await row.locator('.vx-add').tap();
    await expect.poll(async () => (await queueTitles(kiosk)).slice(-2), { timeout: 5_000 }).toEqual(['Encore', 'Last Call']);
    await poll(() => phone.locator('#vx-queue-list').textContent()).toContain('Sam');
    await shoot(phone, 'first-night-phone');

    await phone.locator('#vx-next').tap();
    await expect.poll(() => bar().getByText('Last Call').count(), { timeout: 5_000 }).toBe(1);
    await heard();
    await poll(() => badge().innerText()).toBe('1 credit');
    await poll(() => phone.locator('#vx-now-title').textContent()).toBe('Last Call');
  });

  it('plays a radio station through the proxy without a credit, keeps a favourite station, and the phone sees the station', async () => {
    // The kiosk's radio proxy refuses loopback stations; the same proxy in the test host
    // reaches the fake station under a public name, so its streams go there.
    await kioskContext.route(/\/radio\/stream\?/, (route) => {
      const url = new URL(route.request().url());
      return route.continue({ url: `${radioHost.base}${url.pathname}${url.search}` });
    });
    await tab('Radio');
    const radio = view('radio');
    await radio.getByRole('heading', { name: 'Internet Radio' }).waitFor();
    await radio.getByRole('button', { name: /^Jazz \d+ stations?$/ }).tap();
    const preset = radio.locator('li[data-station]').first();
    favouriteStation = (await preset.getAttribute('data-station'))!;
    await preset.getByRole('button', { name: `Add ${favouriteStation} to favorites` }).tap();
    await kiosk.waitForTimeout(400);
    await radio.getByRole('button', { name: 'Back', exact: true }).tap();

    await radio.getByRole('button', { name: 'Add station' }).tap();
    const name = radio.getByRole('textbox', { name: 'Station name', exact: true });
    await poll(() => name.getAttribute('data-active')).not.toBeNull();
    await kiosk.keyboard.type('Probe FM');
    await kiosk.keyboard.press('Enter');
    await poll(() => radio.getByRole('textbox', { name: 'Stream URL', exact: true }).getAttribute('data-active')).not.toBeNull();
    await kiosk.keyboard.type('http://radio.example.com:8000/live');
    await radio.getByRole('button', { name: 'Save & play' }).tap();
    await expect.poll(mediaSrc, { timeout: 10_000 }).toContain('/radio/stream?');
    await heard();
    await poll(() => radio.getByRole('status').textContent()).toBe('● LIVE — Probe FM');
    expect(await badge().innerText()).toBe('1 credit');
    const phone = phoneContext!.pages()[0];
    await poll(() => phone.locator('#vx-now-sub').textContent()).toBe('Internet Radio · Custom');
    await poll(() => phone.locator('#vx-now-title').textContent()).toBe('Probe FM');

    await bar().getByRole('button', { name: 'Stop radio' }).tap();
    await poll(() => radio.getByRole('status').textContent()).toBe('Tap a genre to open its stations');
    // The guest's song waited behind the station, and carries on from there at no extra cost.
    await bar().getByRole('button', { name: 'Play', exact: true }).tap();
    await poll(mediaSrc).not.toContain('/radio/stream?');
    await heard();
    expect(await bar().getByText('Last Call').count()).toBe(1);
    expect(await badge().innerText()).toBe('1 credit');
  });

  it('left alone, the kiosk shows the screensaver with what plays, and a tap brings the library back', async () => {
    // The shortest idle time there is, for this step only.
    await kiosk.evaluate(() => localStorage.setItem('vx:debug.idleMs', '1500'));
    await tab('Home');
    const saver = kiosk.getByRole('dialog', { name: /screensaver/i });
    await saver.waitFor({ timeout: 20_000 });
    await saver.getByText('Now Playing').waitFor();
    await saver.getByRole('heading', { name: 'Last Call' }).waitFor();
    await shoot(kiosk, 'first-night-screensaver');
    await kiosk.evaluate(() => localStorage.removeItem('vx:debug.idleMs'));
    await kiosk.mouse.click(640, 400);
    await saver.waitFor({ state: 'hidden' });
    await tab('Home');
  });

  it('after a restart of the host, settings, credits, stars and favourites are all still there, and coins still count', async () => {
    const port = new URL(host.origin).port;
    await host.stop();
    host = await startServeMode({ dataDir, env: { ...hostEnv, VELLUMOX_SERVE_PORT: port } });
    expect(host.origin).toBe(`http://127.0.0.1:${port}`);

    await kiosk.reload();
    // The folder is remembered: Start Listening is all it takes.
    await signIn();
    await poll(() => badge().innerText()).toBe('1 credit');
    expect(await kiosk.getByRole('banner').getByRole('button', { name: 'Options' }).isVisible()).toBe(true);

    await tab('Radio');
    await view('radio').getByRole('heading', { name: 'Internet Radio' }).waitFor();
    expect(await view('radio').locator('li[data-station="Probe FM"]').count()).toBe(1);
    const favourites = view('radio').locator('section').first();
    expect(await favourites.locator('li[data-station]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-station')))).toEqual([favouriteStation]);
    expect(await favourites.getByRole('button', { name: `Remove ${favouriteStation} from favorites` }).getAttribute('aria-pressed')).toBe('true');

    // The last credit buys one song; the next one waits for a coin, and plays when it comes.
    await tab('Albums');
    await view('albums').getByRole('button', { name: /^Probe Album/ }).tap();
    await kiosk.waitForTimeout(400);
    const star = (title: string) => view('album-detail').getByRole('button', { name: `Auto DJ: ${title}` }).getAttribute('aria-pressed');
    await poll(() => star('Second Wind')).toBe('true');
    expect(await star('Opening Act')).toBe('false');
    await view('album-detail').getByRole('button', { name: 'Play Now' }).tap();
    await expect.poll(() => bar().getByText('Opening Act').count(), { timeout: 10_000 }).toBe(1);
    await heard();
    await poll(() => badge().innerText()).toBe('Insert coin');
    await kiosk.getByRole('alert').getByText('Insert coin to play').waitFor({ timeout: 20_000 });
    expect(await bar().getByText('Opening Act').count()).toBe(1);
    const waiting = await mediaTime();
    await kiosk.waitForTimeout(1000);
    expect(await mediaTime()).toBe(waiting);

    await kiosk.keyboard.press('F12');
    await expect.poll(() => bar().getByText('Second Wind').count(), { timeout: 10_000 }).toBe(1);
    await heard();
    await poll(() => badge().innerText()).toBe('Insert coin');
    expect(await bar().getByRole('button', { name: 'Favorite' }).getAttribute('aria-pressed')).toBe('true');
    expect(JSON.parse(readFileSync(path.join(dataDir, 'credits.json'), 'utf8'))).toMatchObject({ bank: 0, coins: 4 });

    // The phone finds the kiosk again at the guest server's new address.
    const phone = phoneContext!.pages()[0];
    await phone.goto(`${queueBase()}/`);
    await poll(() => phone.locator('#vx-now-title').textContent()).toBe('Second Wind');
  });
});
