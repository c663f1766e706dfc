// A music folder that is not there: a mistyped path on a first start, and a USB stick
// pulled out of a kiosk that knew it. The kiosk says which folder, keeps what it had found
// before, offers the way back to the source choice, and finds the folder again by itself.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { renameSync, rmSync } from 'node:fs';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { startServeMode, tempDir, type RunningHost } from '../support/host';
import { writeToneAlbum } from '../support/media';

let host: RunningHost;
let browser: Browser;
let context: BrowserContext | undefined;
let music: string;

beforeAll(async () => {
  music = writeToneAlbum(tempDir('vx-missing-'), [['Still Here', 440, 5]]);
  [host, browser] = await Promise.all([startServeMode(), launchBrowser()]);
});

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  rmSync(path.dirname(music), { recursive: true, force: true });
});

async function signInTo(folder: string): Promise<Page> {
  await context?.close();
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(`${host.origin}/`);
  await page.evaluate((f) => {
    localStorage.setItem('vx:local', JSON.stringify({ source: 'local', path: f }));
    localStorage.setItem('vx:warmup.art.dismissed', '1');
  }, folder);
  await page.reload();
  await page.getByRole('button', { name: 'Start Listening' }).click();
  return page;
}

describe('a music folder that is not there', () => {
  it('names the folder on a first start and leads back to the source choice', async () => {
    const page = await signInTo('/media/usb/no-such-music');
    await page.getByText("Couldn't scan that folder").waitFor({ timeout: 20_000 });
    await page.getByText('/media/usb/no-such-music').waitFor();
    expect(await page.getByText(/Check the path in Setup/).count()).toBe(0);
    await page.getByRole('button', { name: 'Choose another folder' }).click();
    await page.getByRole('button', { name: 'Start Listening' }).waitFor({ timeout: 15_000 });
  });

  it('keeps the catalogue it had when the stick is pulled out, and finds the stick again', async () => {
    const page = await signInTo(music);
    await page.getByRole('navigation', { name: 'Library' }).waitFor({ timeout: 20_000 });
    const pulled = `${music}.pulled`;
    renameSync(music, pulled);
    try {
      // A new start of the kiosk page with the stick gone: a scan that finds no folder.
      await page.reload();
      await page.getByRole('button', { name: 'Start Listening' }).click();
      const banner = page.getByRole('alert', { name: 'Music folder' });
      await banner.getByText('Music folder not found').waitFor({ timeout: 20_000 });
      await banner.getByText(music).waitFor();
      await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Albums', exact: true }).click();
      await page.locator('section[data-view="albums"]').getByRole('button', { name: /Probe Album/ }).waitFor();
    } finally {
      renameSync(pulled, music);
    }
    await page.getByRole('button', { name: 'Look again now' }).click();
    await page.getByRole('alert', { name: 'Music folder' }).waitFor({ state: 'detached', timeout: 20_000 });
  });
});
