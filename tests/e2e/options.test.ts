// The options screens in chromium against the real host in serve mode: every group writes
// the stored settings, and the rules between rows hold.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';
import { openKiosk } from '../support/kiosk';
import { writeToneAlbum } from '../support/media';

let host: RunningHost;
let browser: Browser;
let folder: string;
let context: BrowserContext | undefined;
const shotsDir = process.env.VX_SCREENSHOTS;

beforeAll(async () => {
  folder = writeToneAlbum(tempDir('vx-options-'), [['One', 440, 1]]);
  [host, browser] = await Promise.all([startServeMode(), launchBrowser()]);
});

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
});

/** The main layout with the options button, then the options open on their landing page. */
async function openOptions(features: Record<string, unknown> = {}): Promise<Page> {
  await context?.close();
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(`${host.origin}/`);
  await page.evaluate(
    ([f, feats]) => {
      localStorage.setItem('vx:local', JSON.stringify({ source: 'local', path: f }));
      localStorage.setItem('vx:warmup.art.dismissed', '1');
      localStorage.setItem('vx:features', JSON.stringify({ optionsButton: true, ...feats }));
    },
    [folder, features] as const,
  );
  await page.reload();
  await page.getByRole('button', { name: 'Start Listening' }).click();
  // The sign-in screen has an Options button too: wait for the top bar's.
  await page.getByRole('navigation', { name: 'Library' }).waitFor({ timeout: 20_000 });
  await page.getByRole('banner').getByRole('button', { name: 'Options' }).click();
  await page.getByRole('heading', { name: 'Options' }).waitFor();
  await page.waitForTimeout(360); // past the ghost-tap guard
  return page;
}

const stored = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem('vx:features') ?? '{}') as Record<string, unknown>);
const dialog = (page: Page) => page.getByRole('dialog', { name: 'Options' });
async function openGroup(page: Page, title: string) {
  await dialog(page).getByRole('button', { name: new RegExp(`^${title}`) }).click();
  await dialog(page).getByRole('button', { name: 'Back to all options' }).waitFor();
  await page.waitForTimeout(360); // past the ghost-tap guard
}
const shoot = async (page: Page, name: string) => {
  if (shotsDir) await page.screenshot({ path: path.join(repoRoot, shotsDir, `${name}.png`) });
};

describe('options', () => {
  it('lists the groups with their counts, and Credits only while the credit system is on', async () => {
    const page = await openOptions({ creditSystem: true });
    const cards = await dialog(page).locator('button:has(span)').allTextContents();
    expect(cards).toEqual([
      'VisualizerScreensaver, idle timer, style, lyrics6 settings',
      'Layout and tabsWhich tabs show, their order, cover size11 settings',
      'PlaybackCrossfade between songs and fade length2 settings',
      'FeaturesGuest queue, radio, kiosk behaviour9 settings',
      'AppearanceAccent colour, Rainbow mode, Auto DJ colour4 settings',
      'CreditsCoin-op credits, Free Play, pulse key6 settings',
      // Serve mode has the guest queue server and the command bridge, and the dialog opened
      // from the library can change the music source: all three extra rows show.
      'SystemAlbum art cache, Home stats, updates4 settings',
    ]);
    await shoot(page, 'options');

    await openGroup(page, 'Features');
    await page.getByRole('switch', { name: 'Credit system (coin-op)' }).click();
    expect((await stored(page)).creditSystem).toBe(false);
    await page.keyboard.press('Escape');
    await expect(dialog(page).getByRole('button', { name: /^Credits/ }).count()).resolves.toBe(0);
    await page.keyboard.press('Escape');
    await expect(dialog(page).count()).resolves.toBe(0);
  });

  it.each([
    ['Visualizer', (p: Page) => p.getByRole('switch', { name: 'Show lyrics' }).click(), { visualizerLyrics: false }],
    ['Visualizer', (p: Page) => p.getByRole('radio', { name: 'Aurora' }).click(), { visualizerStyle: 'aurora' }],
    ['Layout and tabs', (p: Page) => p.getByRole('button', { name: 'Move Albums down' }).click(),
      { tabOrder: ['home', 'newest', 'artists', 'genres', 'albums', 'years', 'shuffle', 'favorites', 'playlists'] }],
    ['Layout and tabs', (p: Page) => p.getByRole('radio', { name: 'Large' }).click(), { coverSize: 'lg' }],
    ['Layout and tabs', (p: Page) => p.getByRole('radio', { name: 'Glass' }).click(), { navTabStyle: 'glass' }],
    ['Playback', (p: Page) => p.getByRole('button', { name: 'Increase Crossfade time' }).click(), { crossfadeSec: 4 }],
    ['Features', (p: Page) => p.getByRole('switch', { name: 'Internet Radio tab' }).click(), { radio: false }],
    ['Appearance', (p: Page) => p.getByRole('radio', { name: 'Violet' }).first().click(), { accentColor: '#a78bfa' }],
    ['Appearance', (p: Page) => p.getByRole('switch', { name: 'Use the same colour as accent' }).click(), { djMatchesAccent: true }],
    ['Credits', (p: Page) => p.getByRole('button', { name: 'Increase Songs per credit' }).click(), { creditSongsPerCredit: 2 }],
    ['Credits', (p: Page) => p.getByRole('switch', { name: 'Free Play' }).click(), { creditFreePlay: true }],
  ] as const)('%s: a change is stored at once (%#)', async (group, act, expected) => {
    const page = await openOptions({ creditSystem: true });
    await openGroup(page, group);
    await act(page);
    await expect.poll(() => stored(page)).toMatchObject(expected);
  });

  it('keeps one tab on, steps the idle timer in its units, and swallows a ghost tap after a page change', async () => {
    const page = await openOptions({ visualizerIdleSec: 120 });
    await openGroup(page, 'Layout and tabs');
    for (const name of ['Newest', 'Albums', 'Artists', 'Genres', 'Years', 'Random', 'Auto DJ', 'Playlists']) {
      await page.getByRole('switch', { name, exact: true }).click();
    }
    await expect(page.getByRole('switch', { name: 'Home', exact: true }).isDisabled()).resolves.toBe(true);
    await expect(page.getByText('Keep at least one tab. Turn another back on first').isVisible()).resolves.toBe(true);
    await page.getByRole('switch', { name: 'Years', exact: true }).click();
    await page.getByRole('switch', { name: 'Home', exact: true }).click();
    await expect.poll(() => stored(page)).toMatchObject({ tabHome: false, tabYears: true });
    await page.keyboard.press('Escape');

    // A tap right after the card opened the page lands on nothing; a later one counts.
    await page.waitForTimeout(360);
    await dialog(page).getByRole('button', { name: /^Visualizer/ }).click();
    await page.getByRole('switch', { name: 'Visualizer screensaver' }).click();
    await page.waitForTimeout(360);
    expect((await stored(page)).visualizer).toBe(true);
    await page.getByRole('switch', { name: 'Visualizer screensaver' }).click();
    await expect.poll(async () => (await stored(page)).visualizer).toBe(false);

    await expect(page.getByRole('radiogroup', { name: 'Idle timer unit' }).getByRole('radio', { checked: true }).textContent()).resolves.toBe('Min');
    await expect(page.getByLabel('Idle timer', { exact: true }).textContent()).resolves.toBe('2');
    await page.getByRole('button', { name: 'Increase Idle timer' }).click();
    await expect.poll(async () => (await stored(page)).visualizerIdleSec).toBe(180);
    await page.getByRole('radio', { name: 'Sec' }).click();
    await expect(page.getByLabel('Idle timer', { exact: true }).textContent()).resolves.toBe('180');
    expect((await stored(page)).visualizerIdleSec).toBe(180);
    await shoot(page, 'options-visualizer');
  });

  it('sets the pulse key by pressing it, and that key then buys a credit', async () => {
    const page = await openOptions({ creditSystem: true });
    await openGroup(page, 'Credits');
    await page.getByRole('button', { name: 'Set by pressing the key' }).click();
    await page.keyboard.press('q');
    await expect.poll(async () => (await stored(page)).creditPulseKey).toBe('q');
    await expect(page.getByLabel('Pulse key in use').textContent()).resolves.toBe('q');
    await shoot(page, 'options-credits');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await expect(page.getByRole('status', { name: 'Credits' }).textContent()).resolves.toBe('Insert coin');
    await page.keyboard.press('q');
    await expect.poll(() => page.getByRole('status', { name: 'Credits' }).textContent()).toBe('1 credit');
  });

  it('clears the art cache and runs the cover warm-up again', async () => {
    const page = await openOptions();
    await openGroup(page, 'System');
    await page.getByRole('button', { name: 'Clear art cache' }).click();
    await page.getByText(/^(Cleared \d+ cached covers\. Rebuilding now\.|Art cache cleared\. Rebuilding covers now\.)$/).waitFor();
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await page.getByText('Album art ready').waitFor({ timeout: 15_000 });
    await page.getByRole('button', { name: 'Clear Home stats' }).count();
  });

  it('opens for the staff on a long hold of the logo when the gear is hidden, and a tap still goes home', async () => {
    await context?.close();
    let page: Page;
    ({ context, page } = await openKiosk(browser, host, { source: 'local', folder }));
    const banner = page.getByRole('banner');
    await expect(banner.getByRole('button', { name: 'Options' }).count()).resolves.toBe(0);
    await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Albums', exact: true }).click();
    const logo = await banner.getByRole('img', { name: 'Vellumox' }).boundingBox();
    await page.mouse.move(logo!.x + logo!.width / 2, logo!.y + logo!.height / 2);
    await page.mouse.down();
    await page.waitForTimeout(1000);
    await page.mouse.up(); // a short press is a tap: home, no options
    await expect.poll(() => page.locator('section[data-view]:not([hidden])').getAttribute('data-view')).toBe('home');
    await expect(page.getByRole('dialog', { name: 'Options' }).count()).resolves.toBe(0);
    await page.mouse.down();
    await page.getByRole('dialog', { name: 'Options' }).waitFor({ timeout: 5000 });
    await page.mouse.up();
    await page.waitForTimeout(360); // past the ghost-tap guard
    await openGroup(page, 'System');
    await dialog(page).getByRole('button', { name: 'Change music source' }).waitFor();
  });

  it('goes back to the sign-in screen to change the music source', async () => {
    const page = await openOptions();
    await openGroup(page, 'System');
    await page.getByRole('button', { name: 'Change music source' }).click();
    await page.getByRole('button', { name: 'Start Listening' }).waitFor({ timeout: 15_000 });
    // The folder is remembered for the sign-in screen.
    await expect(page.getByRole('textbox', { name: 'Music folder on this device' }).textContent()).resolves.toContain(folder);
  });
});
