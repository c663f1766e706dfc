// A bartender's first minutes in the real kiosk window (WebKitGTK under Xvfb), by taps and key
// presses sent through XTest, as an X11 touchscreen that acts as a mouse sends them.
//
// The window's page cannot be asked where anything is, so the same UI runs beside it in
// chromium at the same size (serve mode, same binary): each target's box is read there and
// its centre tapped in both. After each step the window's screen must look like chromium's
// picture of that step, and more like it than like the step before where the two differ; the
// product's own records (the scan's log line, resume.json, the credit ledger, the sound
// server's streams) must say what happened.
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { copyFileSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import type { Browser, Locator, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { NO_UPDATE_FEED, startServeMode, tempDir, type RunningHost } from '../support/host';
import { writeToneAlbum } from '../support/media';
import { distance, greys, openWindow, startSoundServer, type Box, type KioskWindow, type SoundServer } from '../support/window';

const SCREEN = { width: 1280, height: 800 };
// VX_SCREENSHOTS=docs/screenshots keeps the window's main steps as window-<step>.png.
const shotsDir = process.env.VX_SCREENSHOTS;
// The most a window's picture may differ from chromium's (mean grey level, 0-255) and still
// be the same screen: another engine's fonts and a clock that reads a second apart stay
// well under it, another screen does not.
const SAME_SCREEN = 8;

const made: string[] = [];
let dir = '';
let music = '';
let sound: SoundServer | undefined;
let serve: RunningHost | undefined;
let browser: Browser | undefined;
let page: Page;
let win: KioskWindow | undefined;
let windowData = '';
let failed = false;

beforeAll(async () => {
  dir = tempDir('vx-journey-');
  made.push(dir);
  music = writeToneAlbum(dir, [['Opening Hour', 440, 150], ['Last Orders', 554, 150], ['Closing Time', 659, 150]]);
  sound = await startSoundServer(dir);
  windowData = path.join(dir, 'window-data');
  mkdirSync(windowData);
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    VELLUMOX_DATA_DIR: windowData,
    VELLUMOX_UPDATE_URL: NO_UPDATE_FEED,
    VELLUMOX_KIOSK: '1',
    VELLUMOX_WIDTH: String(SCREEN.width),
    VELLUMOX_HEIGHT: String(SCREEN.height),
    PULSE_SERVER: sound.server,
  };
  delete env.VELLUMOX_FULLSCREEN;
  delete env.VELLUMOX_RESUME;
  [win, serve, browser] = await Promise.all([openWindow({ screen: SCREEN, env }), startServeMode(), launchBrowser()]);
  page = await (await browser.newContext({ viewport: SCREEN })).newPage();
  await page.goto(`${serve.origin}/`);
}, 90_000);

afterAll(async () => {
  await browser?.close();
  await serve?.stop();
  await win?.stop();
  sound?.stop();
  // A failed run keeps both engines' pictures of each step.
  if (failed) console.log(`pictures of the failed run: ${dir}`);
  else made.forEach((d) => rmSync(d, { recursive: true, force: true }));
});

type Step = { name: string; file: string };
const began = Date.now();
const elapsed = () => `${((Date.now() - began) / 1000).toFixed(1)} s:`;
const steps: Step[] = [];

/** Waits until chromium's page has finished its transitions (endless animations aside). */
async function settle(): Promise<void> {
  await page.evaluate(async () => {
    const ending = document.getAnimations().filter((a) => Number.isFinite(Number(a.effect?.getComputedTiming().endTime)));
    await Promise.all(ending.map((a) => a.finished.catch(() => undefined)));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
}

/** Chromium's picture of a step: what the window must come to look like. */
async function expectStep(name: string): Promise<Step> {
  await settle();
  const step = { name, file: path.join(dir, `chromium-${name}.png`) };
  await page.screenshot({ path: step.file });
  steps.push(step);
  return step;
}

/** The box around every pixel where two of chromium's pictures differ, or null when none does. */
async function changed(a: Step, b: Step): Promise<Box | null> {
  const [pa, pb] = await Promise.all([greys(a.file, undefined, 1), greys(b.file, undefined, 1)]);
  let [x0, y0, x1, y1] = [SCREEN.width, SCREEN.height, -1, -1];
  for (let i = 0; i < pa.length; i++) {
    if (Math.abs(pa[i] - pb[i]) <= 8) continue;
    const x = i % SCREEN.width;
    const y = Math.floor(i / SCREEN.width);
    [x0, y0, x1, y1] = [Math.min(x0, x), Math.min(y0, y), Math.max(x1, x), Math.max(y1, y)];
  }
  if (x1 < 0) return null;
  // Padded, so that another engine's slightly moved edges stay inside.
  const pad = 16;
  const [left, top] = [Math.max(0, x0 - pad), Math.max(0, y0 - pad)];
  return { x: left, y: top, width: Math.min(SCREEN.width, x1 + pad + 1) - left, height: Math.min(SCREEN.height, y1 + pad + 1) - top };
}

/**
 * Polls the window's screen until it looks like chromium's picture of `step`: near it as a
 * whole, and, where chromium's picture changed since the step before (or within `box`),
 * nearer it than the step before.
 */
async function windowShows(step: Step, o: { box?: Box; keep?: string; changedInWindow?: boolean } = {}): Promise<void> {
  const before = steps[steps.indexOf(step) - 1];
  if (o.changedInWindow) return windowChanges(step, before, o.box!, o.keep);
  const box = o.box ?? (before ? await changed(before, step) : null);
  if (before && !box) throw new Error(`chromium's "${step.name}" looks the same as "${before.name}": nothing to see in the window`);
  const want = await greys(step.file);
  const wantThere = box ? await greys(step.file, box) : null;
  const beforeThere = box ? await greys(before.file, box) : null;
  const file = windowFile(step, o.keep);
  const deadline = Date.now() + 30_000;
  for (;;) {
    await win!.screenshot(file);
    const whole = distance(await greys(file), want);
    const there = box ? await greys(file, box) : null;
    const [own, old] = there ? [distance(there, wantThere!), distance(there, beforeThere!)] : [0, 1];
    const seen = `${step.name}: ${whole.toFixed(2)} overall` + (before ? `; where it changed ${own.toFixed(2)}, from "${before.name}" ${old.toFixed(2)}` : '');
    if (whole < SAME_SCREEN && own < old) {
      console.log(`${elapsed()} window shows ${seen}`);
      break;
    }
    if (Date.now() > deadline) throw new Error(`the window never showed "${step.name}" (${seen}); its screen is ${file}`);
    await new Promise((r) => setTimeout(r, 250));
  }
  keepShot(file, o.keep);
}

const windowFiles = new Map<Step, string>();
function windowFile(step: Step, keep?: string): string {
  const file = path.join(dir, `window-${keep ?? step.name}.png`);
  windowFiles.set(step, file);
  return file;
}

function keepShot(file: string, keep?: string): void {
  if (!shotsDir || !keep) return;
  mkdirSync(shotsDir, { recursive: true });
  copyFileSync(file, path.join(shotsDir, `window-${keep}.png`));
}

/**
 * For a change too small to tell apart across two engines' fonts (one digit of a count):
 * polls until the window's own picture within `box` has changed from the window's picture
 * of the step before and holds still, while the whole screen stays near chromium's.
 */
async function windowChanges(step: Step, before: Step, box: Box, keep?: string): Promise<void> {
  const was = await greys(windowFiles.get(before)!, box, 1);
  const want = await greys(step.file);
  const file = windowFile(step, keep);
  const deadline = Date.now() + 30_000;
  let last: Uint8Array | null = null;
  for (;;) {
    await win!.screenshot(file);
    const whole = distance(await greys(file), want);
    const there = await greys(file, box, 1);
    const moved = distance(there, was);
    const still = last !== null && distance(there, last) === 0;
    const seen = `${step.name}: ${whole.toFixed(2)} overall; changed by ${moved.toFixed(2)} from the window's "${before.name}"`;
    if (whole < SAME_SCREEN && moved > 1 && still) {
      console.log(`${elapsed()} window shows ${seen}`);
      break;
    }
    if (Date.now() > deadline) throw new Error(`the window never showed "${step.name}" (${seen}); its screen is ${file}`);
    last = there;
    await new Promise((r) => setTimeout(r, 250));
  }
  keepShot(file, keep);
}

/** Where to tap: the centre of the element's box in chromium, once it has stopped moving. */
async function centreOf(target: Locator): Promise<{ x: number; y: number; box: Box }> {
  await target.waitFor({ timeout: 30_000 });
  await settle();
  const box = (await target.boundingBox())!;
  expect(box.width * box.height, 'a target with no size').toBeGreaterThan(0);
  return { x: box.x + box.width / 2, y: box.y + box.height / 2, box };
}

/** One tap at the same point in chromium and in the window. */
async function tap(target: Locator): Promise<Box> {
  const { x, y, box } = await centreOf(target);
  await page.mouse.click(x, y);
  await win!.tap(x, y);
  return box;
}

async function poll<T>(what: string, read: () => T | Promise<T>, ok: (v: T) => boolean, timeout = 30_000): Promise<T> {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await read();
    if (ok(v)) return v;
    if (Date.now() > deadline) throw new Error(`${what}: last seen ${JSON.stringify(v)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const readJson = (file: string): unknown => {
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
};

describe('the kiosk window, driven by taps', () => {
  it('signs in to a music folder, plays a song from an album, opens Options by holding the logo and counts coins from the pulse key', async () => {
    onTestFailed(() => {
      failed = true;
    });
    const signIn = page.getByRole('form', { name: 'Sign in' });
    await signIn.waitFor();
    await windowShows(await expectStep('start'));

    // The source by a tap, the folder typed on a physical keyboard into the field tapped.
    await tap(page.getByRole('radio', { name: /Local Library/ }));
    await windowShows(await expectStep('local'));
    const field = page.getByRole('textbox', { name: 'Music folder on this device' });
    await tap(field);
    await windowShows(await expectStep('keyboard'));
    await page.keyboard.type(music);
    await win!.type(music);
    await windowShows(await expectStep('typed'));
    await tap(page.getByRole('button', { name: 'Hide keyboard' }));
    await windowShows(await expectStep('ready'), { keep: 'signin' });
    await tap(page.getByRole('button', { name: 'Start Listening' }));

    // The scan the sign-in asked for, as the host logs it.
    const scanned = await poll('the scan of the folder', () => win!.stderr(), (e) => e.includes(`scan of ${music} (started by: kiosk): 3 songs, 1 albums`));
    expect(scanned).not.toContain('Folder not found');
    await page.getByRole('navigation', { name: 'Library' }).waitFor({ timeout: 30_000 });
    await page.getByRole('button', { name: 'Got it' }).waitFor({ timeout: 30_000 });
    await windowShows(await expectStep('home'));
    await tap(page.getByRole('button', { name: 'Got it' }));
    await windowShows(await expectStep('home-plain'));

    await tap(page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Albums' }));
    await page.getByRole('heading', { name: 'All Albums' }).waitFor();
    await windowShows(await expectStep('albums'), { keep: 'albums' });
    await tap(page.getByRole('button', { name: /^Probe Album/ }));
    await page.getByRole('region', { name: 'Album' }).getByRole('heading', { name: 'Probe Album' }).waitFor();
    await windowShows(await expectStep('album'), { keep: 'album' });

    // A song selected by a tap, then played.
    await tap(page.getByRole('button', { name: /^2 Last Orders/ }));
    await page.getByRole('toolbar', { name: 'Selection' }).waitFor();
    await windowShows(await expectStep('selected'));
    expect(await sound!.streams(), 'a stream playing before any song was played').not.toContainEqual({ running: true });
    await tap(page.getByRole('button', { name: 'Play Selected' }));
    const bar = page.getByRole('contentinfo', { name: 'Now playing' });
    await bar.getByText('Last Orders').waitFor();
    const barBox = (await bar.boundingBox())!;
    await windowShows(await expectStep('playing'), { box: { ...barBox, width: barBox.width / 3 } });
    // It plays: the sound server has a running stream, and the kiosk's resume point has the
    // song moving on.
    await poll('a running stream on the sound server', () => sound!.streams(), (s) => s.some((x) => x.running));
    const resume = path.join(windowData, 'resume.json');
    const point = (await poll(
      'the song playing in resume.json',
      () => readJson(resume) as { queue?: { title: string }[]; currentIndex?: number; position?: number } | null,
      (p) => p?.queue?.[p.currentIndex ?? -1]?.title === 'Last Orders' && (p.position ?? 0) > 0,
    ))!;
    expect(point.queue!.map((s) => s.title)).toEqual(['Last Orders']);

    // A press on the logo held until Options shows: the staff's way in with the gear hidden.
    const logo = await centreOf(page.getByRole('banner').getByRole('img', { name: 'Vellumox' }));
    await page.mouse.move(logo.x, logo.y);
    await page.mouse.down();
    await page.getByRole('dialog', { name: 'Options' }).waitFor({ timeout: 10_000 });
    await page.mouse.up();
    const options = await expectStep('options');
    await win!.hold(logo.x, logo.y, () => windowShows(options, { keep: 'options' }));

    // The coin slot is dead until coin-op is on: this press mints nothing.
    const ledger = path.join(windowData, 'credits.json');
    await win!.key('F12');
    await page.keyboard.press('F12');

    const dialog = page.getByRole('dialog', { name: 'Options' });
    await tap(dialog.getByRole('button', { name: /^Features/ }));
    await windowShows(await expectStep('features'));
    const coinOp = dialog.getByRole('switch', { name: 'Credit system (coin-op)' });
    const switchBox = await tap(coinOp);
    await expect.poll(() => coinOp.getAttribute('aria-checked')).toBe('true');
    await windowShows(await expectStep('coin-op-on'), { box: switchBox });
    await tap(dialog.getByRole('button', { name: 'Back to all options' }));
    await windowShows(await expectStep('options-with-credits'));
    await tap(dialog.getByRole('button', { name: 'Close options' }));
    await page.getByRole('dialog', { name: 'Options' }).waitFor({ state: 'detached' });
    const badge = page.getByRole('status', { name: 'Credits' });
    await badge.getByText('Insert coin').waitFor();
    await windowShows(await expectStep('insert-coin'));

    // Each pulse of the coin acceptor's key mints one credit, kept in the ledger and shown.
    expect((readJson(ledger) as { coins?: number } | null)?.coins ?? 0).toBe(0);
    await page.keyboard.press('F12');
    await win!.key('F12');
    await poll('one coin in the ledger', () => readJson(ledger) as { coins?: number; bank?: number } | null, (c) => c?.coins === 1);
    expect(readJson(ledger)).toMatchObject({ coins: 1, bank: 1 });
    await badge.getByText('1 credit').waitFor();
    const badgeBox = (await badge.boundingBox())!;
    await windowShows(await expectStep('one-credit'), { box: badgeBox, changedInWindow: true });
    await page.keyboard.press('F12');
    await win!.key('F12');
    await poll('a second coin in the ledger', () => readJson(ledger) as { coins?: number } | null, (c) => c?.coins === 2);
    expect(readJson(ledger)).toMatchObject({ coins: 2, bank: 2 });
    await badge.getByText('2 credits').waitFor();
    await windowShows(await expectStep('two-credits'), { box: (await badge.boundingBox())!, changedInWindow: true, keep: 'credits' });
  }, 180_000);
});
