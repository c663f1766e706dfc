// The now-playing bar and the lyrics panel in chromium against the real host in serve mode,
// with real audio from the local library: the slider follows playback, a drag lands where
// it was let go, a drag across a song change is dropped, synced lyrics follow the song, and
// the repeat and mute controls.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { writeFileSync } from 'node:fs';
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
  folder = writeToneAlbum(tempDir('vx-nowplaying-'), [
    ['Long Tone', 440, 30],
    ['Short Tone', 660, 3],
    ['Lyric Tone', 550, 8],
  ]);
  writeFileSync(path.join(folder, 'Probe Artist', 'Probe Album', '3 - Lyric Tone.lrc'), '[00:01.00]One\n[00:03.00]Two\n[00:05.00]Three\n');
  [host, browser] = await Promise.all([startServeMode(), launchBrowser()]);
}, 120_000);

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
});

async function signIn(idleMs = 0): Promise<Page> {
  await context?.close();
  let page: Page;
  ({ context, page } = await openKiosk(browser, host, { source: 'local', folder, idleMs, watchMedia: true }));
  return page;
}

const bar = (page: Page) => page.getByRole('contentinfo', { name: 'Now playing' });
const seekSlider = (page: Page) => bar(page).getByRole('slider', { name: 'Seek' });
const sliderValue = (page: Page) => seekSlider(page).evaluate((el) => Number((el as HTMLInputElement).value));
const position = (page: Page) => page.evaluate(() => (window as unknown as { __media?: HTMLMediaElement }).__media?.currentTime ?? -1);
const shoot = async (page: Page, name: string) => {
  if (shotsDir) await page.screenshot({ path: path.join(repoRoot, shotsDir, `${name}.png`) });
};

/** Opens the album's page: "Play Now" plays it all, a double tap on a track plays that one alone. */
async function openAlbum(page: Page) {
  await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Albums', exact: true }).click();
  await page.locator('section[data-view="albums"]').getByRole('button', { name: /Probe Album/ }).click();
  return page.locator('section[data-view="album-detail"]');
}

describe('now-playing bar', () => {
  it('follows playback, seeks where a drag ends, and drops a drag across a song change', async () => {
    const page = await signIn();
    expect(await bar(page).getByText('Nothing playing').isVisible()).toBe(true);
    expect(await bar(page).getByText('Hit play to start the party').isVisible()).toBe(true);
    await (await openAlbum(page)).getByRole('button', { name: 'Play Now' }).click();
    await bar(page).getByText('Long Tone').waitFor();
    await expect.poll(() => bar(page).getByText('0:30').count()).toBe(1);
    await expect.poll(() => sliderValue(page), { timeout: 10_000 }).toBeGreaterThan(1);
    expect(await seekSlider(page).getAttribute('title')).toBe('Seek');
    await shoot(page, 'now-playing-bar');

    // A drag to three quarters of the track: the thumb's half width is dead space at each end.
    const box = (await seekSlider(page).boundingBox())!;
    const xAt = (fraction: number) => box.x + 13 + fraction * (box.width - 26);
    await page.mouse.move(xAt(0.2), box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(xAt(0.75), box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    await expect.poll(() => position(page)).toBeGreaterThan(22);
    expect(await position(page)).toBeLessThan(25);

    // A drag still held when the song changes seeks nothing when let go.
    await page.mouse.move(xAt(0.1), box.y + box.height / 2);
    await page.mouse.down();
    await bar(page).getByRole('button', { name: 'Next' }).dispatchEvent('click');
    await bar(page).getByText('Short Tone').waitFor();
    await page.mouse.move(xAt(0.9), box.y + box.height / 2, { steps: 3 });
    await page.mouse.up();
    await page.waitForTimeout(300);
    expect(await position(page)).toBeLessThan(1.5);
  });

  it('repeats, mutes and opens synced lyrics that follow the song', async () => {
    const page = await signIn();
    const repeat = bar(page).getByRole('button', { name: 'Repeat' });
    const titles: (string | null)[] = [];
    for (let i = 0; i < 3; i++) {
      titles.push(await repeat.getAttribute('title'));
      await repeat.click();
    }
    expect(titles).toEqual(['Repeat: off', 'Repeat: all songs', 'Repeat: this song']);
    expect(await repeat.getAttribute('title')).toBe('Repeat: off');

    const track = (await openAlbum(page)).locator('li').nth(2).locator('button').first();
    await track.click();
    await track.click(); // a second tap within 350 ms plays it alone
    await bar(page).getByText('Lyric Tone').waitFor();
    await bar(page).getByRole('button', { name: 'Mute' }).click();
    // Muting silences the element (its gain goes to 0) and keeps the volume to come back to.
    await expect.poll(() => page.evaluate(() => (window as unknown as { __media: HTMLMediaElement }).__media.volume)).toBe(0);
    await bar(page).getByRole('button', { name: 'Unmute' }).click();
    await expect.poll(() => page.evaluate(() => (window as unknown as { __media: HTMLMediaElement }).__media.volume)).toBeGreaterThan(0);

    const lyricsButton = bar(page).getByRole('button', { name: 'Lyrics' });
    await expect.poll(() => lyricsButton.isEnabled()).toBe(true);
    await lyricsButton.click();
    const panel = page.getByRole('region', { name: 'Lyrics' });
    await panel.getByRole('heading', { name: 'Lyric Tone' }).waitFor();
    const highlighted = () => panel.locator('li[aria-current="true"]').allTextContents();
    // Each line lights as the song passes its time, and only one at a time.
    const seen: string[] = [];
    await expect
      .poll(
        async () => {
          const now = await highlighted();
          if (now.length === 1 && seen.at(-1) !== now[0]) seen.push(now[0]);
          return seen;
        },
        { timeout: 12_000, interval: 100 },
      )
      .toEqual(['One', 'Two', 'Three']);
    await shoot(page, 'lyrics-panel');
  });

  it('opens the screensaver when idle, draws each style, and closes on a tap', async () => {
    const page = await signIn(2000);
    await (await openAlbum(page)).getByRole('button', { name: 'Play Now' }).click();
    await bar(page).getByText('Long Tone').waitFor();
    const saver = page.getByRole('dialog', { name: 'Screensaver' });
    await saver.waitFor({ timeout: 15_000 });
    expect(await saver.getByText('Now Playing').isVisible()).toBe(true);
    expect(await saver.getByRole('heading', { name: 'Long Tone' }).isVisible()).toBe(true);
    expect(await saver.getByText('Up next: Short Tone — Probe Artist').isVisible()).toBe(true);

    /** Green channel (the accent is teal) of a horizontal strip of the canvas, as fractions of its height. */
    const strip = (y0: number, y1: number) =>
      page.evaluate(
        ([a, b]) => {
          const c = document.querySelector('canvas[data-style]') as HTMLCanvasElement;
          const top = Math.floor(a * c.height);
          const d = c.getContext('2d')!.getImageData(0, top, c.width, Math.max(1, Math.floor(b * c.height) - top)).data;
          let max = 0;
          let sum = 0;
          for (let i = 1; i < d.length; i += 4) {
            sum += d[i];
            max = Math.max(max, d[i]);
          }
          return { max, mean: sum / (d.length / 4) };
        },
        [y0, y1],
      );
    const setStyle = (style: string) =>
      page.evaluate((v) => {
        const features = JSON.parse(localStorage.getItem('vx:features') ?? '{}');
        const value = JSON.stringify({ ...features, visualizerStyle: v });
        localStorage.setItem('vx:features', value);
        // As when the options are saved from another tab of this origin.
        window.dispatchEvent(new StorageEvent('storage', { key: 'vx:features', newValue: value, storageArea: localStorage }));
      }, style);
    // Each style's own marks stand out from the background where that style draws them.
    const checks: [string, () => Promise<boolean>][] = [
      ['bars', async () => (await strip(0.97, 1)).mean > (await strip(0, 0.1)).mean + 20],
      ['aurora', async () => (await strip(0.6, 0.8)).mean > (await strip(0, 0.1)).mean + 10],
      ['rings', async () => (await strip(0.495, 0.505)).max > (await strip(0, 0.05)).max + 15],
      ['wave', async () => (await strip(0.66, 0.9)).max > (await strip(0, 0.1)).max + 40],
    ];
    for (const [style, draws] of checks) {
      await setStyle(style);
      await expect.poll(() => saver.locator(`canvas[data-style="${style}"]`).count()).toBe(1);
      await expect.poll(draws, { timeout: 5_000 }).toBe(true);
      await shoot(page, `screensaver-${style}`);
    }
    await saver.click();
    await saver.waitFor({ state: 'hidden' });
  });
});
