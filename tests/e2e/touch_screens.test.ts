// The kiosk by touch alone, at every screen size a kiosk has: no tap types a key it did not
// start on, the keyboard stays above dialogs, and no control is clipped or covered.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Browser, BrowserContext, Locator, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';
import { layoutFaults } from '../support/layout';
import { writeToneAlbum } from '../support/media';

let host: RunningHost;
let browser: Browser;
let folder: string;
const contexts: BrowserContext[] = [];
// VX_SCREENSHOTS=docs/screenshots keeps a picture of each main screen at each size.
const shotsDir = process.env.VX_SCREENSHOTS;

const SIZES = [
  { width: 800, height: 600 },
  { width: 1024, height: 768 },
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
];
const TOUCH_SIZES = [SIZES[0], SIZES[2]];
/** The screens kept as pictures at every size. */
const MAIN_SCREENS = new Set(['album', 'playlist-selection', 'home', 'albums', 'radio', 'search', 'options']);

beforeAll(async () => {
  folder = path.join(tempDir('vx-touch-'), 'music');
  execFileSync(path.join(repoRoot, 'scripts', 'make-corpus'), [folder]);
  // A song long enough to be playing under the screensaver, with words to show.
  const album = path.join(writeToneAlbum(path.dirname(folder), [['Night Shift', 330, 120]]), 'Probe Artist', 'Probe Album');
  const words = ['The last bus has gone', 'and the lights are low', 'one more song', 'before we go', 'the jukebox hums', 'a tune we know'];
  writeFileSync(path.join(album, '1 - Night Shift.lrc'), words.map((w, i) => `[00:0${i}.00]${w}\n`).join(''));
  [host, browser] = await Promise.all([startServeMode(), launchBrowser()]);
}, 120_000);

// A page left open keeps playing and asking the host; each test starts with the host to itself.
afterEach(async () => {
  await Promise.all(contexts.splice(0).map((c) => c.close()));
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

type Size = { width: number; height: number };

/** A touch-only kiosk page at this size with these settings, before sign-in. */
async function openPage(size: Size, storage: Record<string, unknown>): Promise<Page> {
  const context = await browser.newContext({ viewport: size, hasTouch: true });
  contexts.push(context);
  const page = await context.newPage();
  await page.goto(`${host.origin}/`);
  await page.evaluate((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
  }, { 'vx:warmup.art.dismissed': '1', ...storage });
  await page.reload();
  await page.getByRole('button', { name: 'Start Listening' }).waitFor();
  return page;
}

async function signedIn(size: Size, features: Record<string, unknown> = {}): Promise<Page> {
  const page = await openPage(size, {
    'vx:local': { source: 'local', path: folder },
    'vx:features': { optionsButton: true, ...features },
    'vx:debug.idleMs': '600000',
  });
  await page.getByRole('button', { name: 'Start Listening' }).tap();
  await page.getByRole('navigation', { name: 'Library' }).waitFor({ timeout: 30_000 });
  return page;
}

const keyboard = (page: Page) => page.getByRole('group', { name: 'On-screen keyboard' });
const text = (field: Locator) => field.evaluate((el) => (el as HTMLElement).innerText);

/**
 * Taps the field, then one key: the tap must only open the keyboard, and the key must type.
 * Returns what the field showed before, after the tap, and after the key.
 */
async function tapFieldThenKey(page: Page, field: Locator, how: 'tap' | 'finger' = 'tap'): Promise<[string, string, string]> {
  // Each field is tapped with the keyboard down, so that the keyboard rises under the finger.
  const hide = page.getByRole('button', { name: 'Hide keyboard' });
  if (await hide.count()) {
    await hide.tap();
    await keyboard(page).waitFor({ state: 'hidden' });
  }
  await field.scrollIntoViewIfNeeded();
  const before = await text(field);
  if (how === 'tap') await field.tap();
  else await fingerOn(page, field);
  await keyboard(page).waitFor();
  await page.waitForTimeout(300); // the keyboard's entry motion and the field's scroll
  expect(await uncovered(field), `${await field.getAttribute('aria-label')} is clear of the keyboard`).toBe(true);
  const tapped = await text(field);
  await keyboard(page).getByRole('button', { name: 'k', exact: true }).tap();
  return [before, tapped, await text(field)];
}

/** Whether the element is what a finger on its centre touches. */
const uncovered = (target: Locator) =>
  target.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && (el === hit || el.contains(hit));
  });

/** A finger resting on the element's centre while the screen answers, as real taps do. */
async function fingerOn(page: Page, target: Locator, restMs = 150) {
  const box = (await target.boundingBox())!;
  const point = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [point] });
  await page.waitForTimeout(restMs);
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await cdp.detach();
}

async function tapTab(page: Page, name: string) {
  const tab = page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name, exact: true });
  await tab.scrollIntoViewIfNeeded();
  await tab.tap();
}

describe.each(TOUCH_SIZES)('by touch at $width x $height', (size) => {
  it('a tap on any text field only opens the keyboard, and its keys then type, dialogs included', async () => {
    const seen: Record<string, [string, string, string]> = {};
    const check = async (page: Page, name: string, field: Locator, how: 'tap' | 'finger' = 'tap') => {
      seen[name] = await tapFieldThenKey(page, field, how);
    };

    // Sign-in by a resting finger (raw touch events), the rest by quick taps.
    const server = await openPage(size, { 'vx:local': { source: 'navidrome' } });
    for (const name of ['Server address', 'Username', 'Password']) {
      await check(server, name, server.getByRole('textbox', { name, exact: true }), 'finger');
    }

    const page = await signedIn(size, { creditSystem: true });
    await page.getByRole('banner').getByRole('button', { name: 'Search', exact: true }).tap();
    await check(page, 'Search your music', page.getByRole('textbox', { name: 'Search your music' }));
    await tapTab(page, 'Radio');
    await check(page, 'Search RadioBrowser', page.getByRole('textbox', { name: 'Search RadioBrowser' }));
    await page.getByRole('button', { name: 'Add station' }).tap();
    for (const name of ['Station name', 'Stream URL']) await check(page, name, page.getByRole('textbox', { name, exact: true }));

    await page.getByRole('banner').getByRole('button', { name: 'Options' }).tap();
    const options = page.getByRole('dialog', { name: 'Options' });
    await page.waitForTimeout(400); // a finger's pace: past the dialog's guard against the opening tap's click
    await options.getByRole('button', { name: /^Credits/ }).tap();
    await check(page, 'Pulse key name', options.getByRole('textbox', { name: 'Pulse key name' }));

    const outcome = ([before, tapped, keyed]: [string, string, string]) => [
      tapped === before ? 'the tap typed nothing' : `the tap made it "${tapped}"`,
      keyed !== tapped ? 'the key typed' : 'the key did nothing',
    ];
    const outcomes = Object.fromEntries(Object.entries(seen).map(([name, shown]) => [name, outcome(shown)]));
    expect(Object.keys(outcomes)).toHaveLength(8);
    for (const name of Object.keys(outcomes)) expect(outcomes[name], name).toEqual(['the tap typed nothing', 'the key typed']);
  });
});

describe.each(SIZES)('every screen at $width x $height', (size) => {
  it('has nothing clipped or covered, a volume control, and a tab bar that shows it scrolls', async () => {
    const page = await signedIn(size, { creditSystem: true, creditFreePlay: true });
    const faults: Record<string, string[]> = {};
    const look = async (screen: string) => {
      await page.waitForTimeout(400); // past every entry motion
      const found = await layoutFaults(page);
      if (found.length) faults[screen] = found;
      if (shotsDir && MAIN_SCREENS.has(screen)) await page.screenshot({ path: path.join(repoRoot, shotsDir, `${screen}-${size.width}x${size.height}.png`) });
    };
    const nav = page.getByRole('navigation', { name: 'Library' });

    // An album in the playlist, so the player bar and the panel have all their controls.
    await tapTab(page, 'Albums');
    const albums = page.locator('section[data-view="albums"]');
    await albums.getByRole('button', { name: /Album One/ }).first().tap();
    const album = page.locator('section[data-view="album-detail"]');
    await album.getByRole('button', { name: 'Add Album To Playlist' }).tap();
    await look('album');
    expect(await page.getByRole('slider', { name: 'Volume' }).isVisible()).toBe(true);
    const panel = page.getByRole('complementary', { name: 'Queue' });
    await panel.locator('li').nth(1).getByRole('button').first().tap();
    await panel.getByRole('button', { name: 'Remove' }).waitFor();
    await look('playlist-selection');
    await panel.locator('li').nth(1).getByRole('button').first().tap();

    // Tabs past the edge show a button that brings them in, until the last one is in sight.
    const more = page.getByRole('button', { name: 'More tabs' });
    const tabs = await nav.getByRole('button').allTextContents();
    const lastInSight = () => nav.getByRole('button', { name: tabs.at(-1), exact: true }).evaluate((el) => {
      const r = el.getBoundingClientRect();
      const bar = el.parentElement!.getBoundingClientRect();
      return r.right <= bar.right + 1;
    });
    await nav.evaluate((el) => el.scrollTo({ left: 0 }));
    expect(await more.isVisible()).toBe(!(await lastInSight()));
    for (let taps = 0; (await more.isVisible()) && taps < 5; taps++) {
      await more.tap();
      await page.waitForTimeout(500);
    }
    expect(await lastInSight()).toBe(true);
    expect(await more.isVisible()).toBe(false);
    // And back: the tabs it moved off the left edge come back the same way.
    const earlier = page.getByRole('button', { name: 'Earlier tabs' });
    expect(await earlier.isVisible()).toBe(tabs.length > 0 && (await nav.evaluate((el) => el.scrollLeft > 1)));
    for (let taps = 0; (await earlier.isVisible()) && taps < 5; taps++) {
      await earlier.tap();
      await page.waitForTimeout(500);
    }
    expect(await nav.evaluate((el) => el.scrollLeft)).toBe(0);

    for (const tab of tabs) {
      await tapTab(page, tab);
      await look(tab.toLowerCase().replace(/\W+/g, '-'));
    }

    await page.getByRole('banner').getByRole('button', { name: 'Search', exact: true }).tap();
    await keyboard(page).waitFor();
    for (const ch of 'album') await keyboard(page).getByRole('button', { name: ch, exact: true }).tap();
    // With the keyboard up, the first result still shows above it.
    const result = page.locator('section[data-view="search"]').getByRole('button', { name: /^Album One/ }).first();
    await result.waitFor();
    const keysTop = (await keyboard(page).boundingBox())!.y;
    expect((await result.boundingBox())!.y).toBeLessThan(keysTop - 24);
    await look('search');

    await page.getByRole('banner').getByRole('button', { name: 'Options' }).tap();
    await look('options');
    await page.getByRole('dialog', { name: 'Options' }).getByRole('button', { name: /^Credits/ }).tap();
    await look('options-credits');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');

    // The screensaver over a song with its lyrics.
    await tapTab(page, 'Albums');
    await albums.getByRole('button', { name: /Probe Album/ }).first().tap();
    await album.getByRole('button', { name: 'Play Now' }).tap();
    await expect.poll(() => page.getByRole('contentinfo', { name: 'Now playing' }).textContent()).toContain('Night Shift');
    await page.evaluate(() => localStorage.setItem('vx:debug.idleMs', '1000'));
    await tapTab(page, 'Albums');
    await page.getByRole('dialog', { name: 'Screensaver' }).waitFor({ timeout: 15_000 });
    await page.waitForTimeout(1500);
    if (shotsDir) await page.screenshot({ path: path.join(repoRoot, shotsDir, `screensaver-${size.width}x${size.height}.png`) });

    expect(faults).toEqual({});
  });
});

describe('a touchscreen that sends mouse events', () => {
  it('scrolls a list by a drag that glides on after release, and a press that stays put is still a tap', async () => {
    // Not a touch context: every press arrives as a mouse, as from such screens.
    const context = await browser.newContext({ viewport: SIZES[0] });
    contexts.push(context);
    const page = await context.newPage();
    await page.goto(`${host.origin}/`);
    await page.evaluate((music) => {
      localStorage.setItem('vx:warmup.art.dismissed', '1');
      localStorage.setItem('vx:local', JSON.stringify({ source: 'local', path: music }));
      localStorage.setItem('vx:features', JSON.stringify({ optionsButton: true, creditSystem: true }));
    }, folder);
    await page.reload();
    await page.getByRole('button', { name: 'Start Listening' }).click();
    // Each sign-in rescans the folder, with the scan screen showing meanwhile.
    await page.getByRole('navigation', { name: 'Library' }).waitFor({ timeout: 30_000 });
    await page.getByRole('banner').getByRole('button', { name: 'Options' }).click();
    const options = page.getByRole('dialog', { name: 'Options' });
    await options.getByRole('button', { name: /^Credits/ }).waitFor();
    await page.waitForTimeout(400);
    const scrolled = () => options.evaluate((el) => el.scrollTop);
    expect(await scrolled()).toBe(0);

    // A quick upward drag starting on a group's card.
    const card = (await options.getByRole('button', { name: /^Playback/ }).boundingBox())!;
    const x = card.x + card.width / 2;
    const y = card.y + card.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 4; i++) await page.mouse.move(x, y - i * 12);
    await page.mouse.up();
    const atRelease = await scrolled();
    expect(atRelease).toBeGreaterThan(20);
    await page.waitForTimeout(400);
    expect(await scrolled()).toBeGreaterThan(atRelease);
    // The drag opened nothing.
    expect(await options.getByRole('button', { name: 'Back to all options' }).count()).toBe(0);

    await page.waitForTimeout(1500); // the glide's end
    await options.getByRole('button', { name: /^Credits/ }).click();
    await options.getByRole('button', { name: 'Back to all options' }).waitFor();
  });
});
