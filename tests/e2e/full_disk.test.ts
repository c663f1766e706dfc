// Coins on a full disk, end to end: the real host's data folder is a small tmpfs that the
// test fills up. Coins put in while nothing can be written count at once, survive a page
// load, are marked for the staff, and reach the ledger by themselves once there is room.
// Mounting needs root; elsewhere the suite is skipped (the host tests cover the same paths
// through the durable write's failure seam).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { startServeMode, tempDir, type RunningHost } from '../support/host';
import { writeToneAlbum } from '../support/media';

const root = process.getuid?.() === 0;
let mountPoint = '';
let host: RunningHost;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let folder: string;

/** Fills the tmpfs to its last byte; returns the filler files' path. */
function fillDisk(): string {
  const filler = path.join(mountPoint, 'filler');
  try {
    execFileSync('dd', ['if=/dev/zero', `of=${filler}`, 'bs=4k'], { stdio: 'ignore' });
  } catch {
    // dd stops with an error when the disk is full, which is the point.
  }
  return filler;
}

const badge = () => page.getByRole('status', { name: 'Credits' });
const pulse = () => page.keyboard.press('F12');

describe.skipIf(!root)('coins on a full disk', () => {
  beforeAll(async () => {
    folder = writeToneAlbum(tempDir('vx-fulldisk-music-'), [['One', 440, 2]]);
    mountPoint = tempDir('vx-fulldisk-data-');
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=256k', 'tmpfs', mountPoint]);
    mkdirSync(path.join(mountPoint, 'data'));
    [host, browser] = await Promise.all([startServeMode({ dataDir: path.join(mountPoint, 'data') }), launchBrowser()]);
    context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    page = await context.newPage();
    await page.goto(`${host.origin}/`);
    await page.evaluate((f) => {
      localStorage.setItem('vx:local', JSON.stringify({ source: 'local', path: f }));
      localStorage.setItem('vx:warmup.art.dismissed', '1');
      localStorage.setItem('vx:features', JSON.stringify({ optionsButton: true, creditSystem: true }));
    }, folder);
    await page.reload();
    await page.getByRole('button', { name: 'Start Listening' }).click();
    await page.getByRole('navigation', { name: 'Library' }).waitFor({ timeout: 20_000 });
  }, 60_000);

  afterAll(async () => {
    await context?.close();
    await browser?.close();
    await host?.stop();
    if (mountPoint) {
      try {
        execFileSync('umount', [mountPoint]);
      } catch {
        // Left for the system's own clean-up; nothing else uses it.
      }
      rmSync(mountPoint, { recursive: true, force: true });
    }
    if (folder) rmSync(path.dirname(folder), { recursive: true, force: true });
  });

  it('says nothing about a fresh ledger and counts in words', async () => {
    await pulse();
    await badge().getByText('1 credit').waitFor();
    await page.getByRole('banner').getByRole('button', { name: 'Options' }).click();
    const dialog = page.getByRole('dialog', { name: 'Options' });
    await page.waitForTimeout(360); // past the ghost-tap guard
    await dialog.getByRole('button', { name: /^Credits/ }).click();
    await dialog.getByText('1 coin · 0 songs played').waitFor();
    expect(await dialog.getByText(/could not be read or saved/).count()).toBe(0);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
  });

  it('keeps coins the disk will not take, marks them, and saves them when there is room', async () => {
    const ledger = path.join(host.dataDir, 'credits.json');
    const before = readFileSync(ledger, 'utf8');
    const filler = fillDisk();
    for (let i = 0; i < 3; i++) await pulse();
    await badge().getByText('4 credits').waitFor();
    await badge().getByText("Credits can't be saved: disk full").waitFor({ timeout: 10_000 });
    expect(readFileSync(ledger, 'utf8')).toBe(before);

    // A page load asks the host, which still holds them.
    await page.reload();
    await page.getByRole('button', { name: 'Start Listening' }).click();
    await badge().getByText('4 credits').waitFor({ timeout: 20_000 });
    await badge().getByText("Credits can't be saved: disk full").waitFor();
    await page.getByRole('banner').getByRole('button', { name: 'Options' }).click();
    const dialog = page.getByRole('dialog', { name: 'Options' });
    await page.waitForTimeout(360);
    await dialog.getByRole('button', { name: /^System/ }).click();
    await dialog.getByText(/^Credits can't be saved: disk full\./).waitFor();
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');

    rmSync(filler);
    await expect.poll(() => JSON.parse(readFileSync(ledger, 'utf8')).coins, { timeout: 15_000 }).toBe(4);
    await badge().getByText("Credits can't be saved: disk full").waitFor({ state: 'detached', timeout: 15_000 });
    const said = host.stderr().split('\n');
    expect(said.filter((l) => l.includes('credits could not be saved'))).toEqual([
      '[vellumox] credits could not be saved, kept in memory until they can be: disk full',
    ]);
    expect(said.some((l) => l.startsWith('[vellumox] credits saved again'))).toBe(true);
  });
});
