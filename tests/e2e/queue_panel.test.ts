// The queue panel and saved playlists in chromium against the real host in serve mode, with
// the generated local library and a fake music server: selection, dragging rows, saving a
// queue with a local song to the device, and the Playlists tab with a failing server.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { failed, libraryHandler, startFakeSubsonic, type FakeSubsonic } from '../../ui/library/fake_subsonic';
import { launchBrowser } from '../support/browser';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';
import { openKiosk, queueTitles } from '../support/kiosk';
import { writeToneAlbum } from '../support/media';

let host: RunningHost;
let browser: Browser;
let fake: FakeSubsonic;
let folder: string;
let context: BrowserContext | undefined;
const shotsDir = process.env.VX_SCREENSHOTS;

const serverLibrary = libraryHandler({ albums: [], artists: [], songs: [] });

beforeAll(async () => {
  // Songs long enough that none ends, and leaves the queue, while a test runs.
  folder = writeToneAlbum(tempDir('vx-queue-'), ['A', 'B', 'C', 'D', 'E'].map((t, i) => [`Tone ${t}`, 440 + 40 * i, 60] as [string, number, number]));
  [host, browser, fake] = await Promise.all([startServeMode(), launchBrowser(), startFakeSubsonic(serverLibrary)]);
}, 120_000);

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  await fake?.close();
});

async function signIn(source: 'local' | 'both'): Promise<Page> {
  await context?.close();
  let page: Page;
  ({ context, page } = await openKiosk(browser, host, { source, folder, serverUrl: fake.url, scanned: true }));
  return page;
}

const panel = (page: Page) => page.getByRole('complementary', { name: 'Queue' });
const rows = (page: Page) => panel(page).locator('li');
const titles = queueTitles;
const selectedRows = (page: Page) => panel(page).locator('li[aria-selected="true"] > button > span:first-of-type > span:first-child').allTextContents();
const shoot = async (page: Page, name: string) => {
  if (shotsDir) await page.screenshot({ path: path.join(repoRoot, shotsDir, `${name}.png`) });
};

/** Queues the five songs of the album. */
async function queueAlbum(page: Page) {
  await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Albums', exact: true }).click();
  await page.locator('section[data-view="albums"]').getByRole('button', { name: /Probe Album/ }).click();
  await page.locator('section[data-view="album-detail"]').getByRole('button', { name: 'Add Album To Playlist' }).click();
  await expect.poll(() => titles(page)).toHaveLength(5);
}

/** Presses a row's handle and moves the pointer by dy in steps, then lets go. */
async function dragHandle(page: Page, index: number, to: { dy?: number; toRow?: number; after?: boolean }) {
  const handle = rows(page).nth(index).getByRole('button', { name: 'Drag to reorder' });
  const box = (await handle.boundingBox())!;
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  let target = y + (to.dy ?? 0);
  if (to.toRow !== undefined) {
    const row = (await rows(page).nth(to.toRow).boundingBox())!;
    target = to.after ? row.y + row.height - 2 : row.y + 2;
  }
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, target, { steps: 8 });
  await page.mouse.up();
}

describe('queue panel', () => {
  it('selects rows, drags several selected rows in queue order, and takes a 5 px drag for a tap', async () => {
    const page = await signIn('local');
    expect(await panel(page).getByText('Playlist is empty.').isVisible()).toBe(true);
    await queueAlbum(page);
    const before = await titles(page);
    expect(await panel(page).getByText('Select songs to play, reorder or remove').isVisible()).toBe(true);
    expect(await panel(page).getByText('5 songs').isVisible()).toBe(true);

    // Rows 0 and 2 selected, then dragged by row 2's handle below the last row.
    await rows(page).nth(0).locator('button').first().click();
    await rows(page).nth(2).locator('button').first().click();
    expect(await selectedRows(page)).toEqual([before[0], before[2]]);
    await shoot(page, 'queue-panel');
    await dragHandle(page, 2, { toRow: 4, after: true });
    await expect.poll(() => titles(page)).toEqual([before[1], before[3], before[4], before[0], before[2]]);
    expect(await selectedRows(page)).toEqual([]);

    // A drag of 5 px is a tap: the row is selected, and nothing moves.
    const now = await titles(page);
    await dragHandle(page, 1, { dy: 5 });
    expect(await titles(page)).toEqual(now);
    expect(await selectedRows(page)).toEqual([now[1]]);

    // Remove takes the selected row; Play plays the lowest selected one.
    await panel(page).getByRole('button', { name: 'Remove' }).click();
    await expect.poll(() => titles(page)).toEqual([now[0], now[2], now[3], now[4]]);
    await rows(page).nth(2).locator('button').first().click();
    await panel(page).getByRole('button', { name: 'Play', exact: true }).click();
    await expect.poll(() => panel(page).getByText(`· ${now[3]} playing`).count()).toBe(1);
    await panel(page).getByRole('button', { name: 'Clear playlist' }).click();
    await panel(page).getByText('Playlist is empty.').waitFor();
  });

  it('saves a queue with a local song to the device while a server is connected, and lists it when the server fails', async () => {
    fake.handle((method, q) => (method === 'getPlaylists' ? failed(0, 'Server is down') : serverLibrary(method, q)));
    const page = await signIn('both');
    await queueAlbum(page);
    await panel(page).getByRole('button', { name: 'Save playlist' }).click();
    const dialog = page.getByRole('dialog', { name: 'Save playlist' });
    expect(await dialog.getByText('Saves to this device (local songs can’t live on the server).').isVisible()).toBe(true);
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    expect(await dialog.getByRole('alert').textContent()).toBe('Give the playlist a name first.');
    await page.keyboard.type('Night Mix');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'hidden' });
    expect(fake.calls('createPlaylist')).toEqual([]);

    await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Playlists', exact: true }).click();
    const view = page.locator('section[data-view="playlists"]');
    const row = view.getByRole('button', { name: /Night Mix/ });
    await row.waitFor();
    expect(await row.innerText()).toContain('5 songs');
    expect(await row.innerText()).toContain('Device');
    await shoot(page, 'playlists');

    // Loaded into the queue from the first song.
    await panel(page).getByRole('button', { name: 'Clear playlist' }).click();
    await row.click();
    await expect.poll(() => titles(page)).toHaveLength(5);

    // Deleting asks first.
    await view.getByRole('button', { name: 'Delete playlist' }).click();
    await view.getByRole('button', { name: 'Delete?' }).click();
    await view.getByText('No saved playlists yet.').waitFor();
  });
});
