// The music folder watching itself, in chromium against the real host in serve mode with
// a quiet period of 300 ms: a song copied into the folder while another plays shows in
// the open album and in search without anyone asking for a scan, the playing song plays
// on, and the kiosk learns of the host's scan from its status, not by downloading the
// catalogue on a timer.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { copyFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { startServeMode, tempDir, type RunningHost } from '../support/host';
import { openKiosk } from '../support/kiosk';
import { writeToneAlbum } from '../support/media';

let host: RunningHost;
let browser: Browser;
let context: BrowserContext | undefined;
let music: string;
let spare: string;

beforeAll(async () => {
  music = writeToneAlbum(tempDir('vx-watch-'), [['Long Tone', 440, 60]]);
  // The song to copy in, made outside the folder.
  spare = writeToneAlbum(tempDir('vx-watch-spare-'), [['Opener', 330, 2], ['Fresh Tone', 550, 20]]);
  [host, browser] = await Promise.all([startServeMode({ env: { VELLUMOX_WATCH_QUIET_MS: '300' } }), launchBrowser()]);
}, 120_000);

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  for (const folder of [music, spare]) if (folder) rmSync(path.dirname(folder), { recursive: true, force: true });
});

const bar = (page: Page) => page.getByRole('contentinfo', { name: 'Now playing' });
const media = (page: Page) =>
  page.evaluate(() => {
    const m = (window as unknown as { __media?: HTMLMediaElement }).__media;
    return { src: m?.currentSrc ?? '', time: m?.currentTime ?? -1, paused: m?.paused ?? true };
  });

describe('a music folder that watches itself', () => {
  it('shows a song copied in while another plays, without a scan asked for, and the song plays on', async () => {
    let page: Page;
    ({ context, page } = await openKiosk(browser, host, { source: 'local', folder: music, watchMedia: true, scanned: true, hasTouch: true }));
    // What the kiosk asks the library server for, once the song plays.
    const asked: string[] = [];
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname.startsWith('/library') || url.pathname === '/scan') asked.push(url.pathname);
    });

    await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Albums', exact: true }).tap();
    await page.locator('section[data-view="albums"]').getByRole('button', { name: /Probe Album/ }).tap();
    const album = page.locator('section[data-view="album-detail"]');
    await album.getByRole('button', { name: 'Play Now' }).tap();
    await bar(page).getByText('Long Tone').waitFor();
    await expect.poll(async () => (await media(page)).time, { timeout: 10_000 }).toBeGreaterThan(1);
    const before = await media(page);
    asked.length = 0;

    copyFileSync(path.join(spare, 'Probe Artist', 'Probe Album', '2 - Fresh Tone.mp3'), path.join(music, 'Probe Artist', 'Probe Album', '2 - Fresh Tone.mp3'));
    // The album on screen takes it in by itself.
    await album.getByText('Fresh Tone').waitFor({ timeout: 20_000 });
    expect(host.stderr()).toContain(`scan of ${music} (started by: folder change): 2 songs, 1 albums`);
    // The kiosk asked for no scan and read the catalogue once, after the host's scan ended.
    expect(asked.filter((p) => p === '/scan')).toEqual([]);
    expect(asked.filter((p) => p === '/library')).toEqual(['/library']);
    expect(asked.filter((p) => p === '/library/status').length).toBeGreaterThan(0);

    await page.getByRole('banner').getByRole('button', { name: 'Search', exact: true }).tap();
    const search = page.locator('section[data-view="search"]');
    await expect.poll(() => search.getByRole('textbox', { name: 'Search your music' }).getAttribute('data-active')).not.toBeNull();
    await page.keyboard.type('fresh');
    await search.getByRole('listitem').filter({ hasText: 'Fresh Tone' }).first().waitFor();

    // The song that was playing plays on: same song, same file, further along.
    await expect.poll(async () => (await media(page)).time, { timeout: 10_000 }).toBeGreaterThan(before.time + 2);
    const after = await media(page);
    expect(after).toMatchObject({ src: before.src, paused: false });
    expect(await bar(page).getByText('Long Tone').isVisible()).toBe(true);

    // Idle again: the status every few seconds, never the catalogue.
    const reads = asked.filter((p) => p === '/library').length;
    const polls = asked.filter((p) => p === '/library/status').length;
    await expect.poll(() => asked.filter((p) => p === '/library/status').length, { timeout: 15_000 }).toBeGreaterThan(polls + 1);
    expect(asked.filter((p) => p === '/library').length).toBe(reads);
  });
});
