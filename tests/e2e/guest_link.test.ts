// The guest queue end to end: the kiosk (1280 x 800) and a phone (390 x 844) on the real
// guest page, both against the real host in serve mode. A phone's song reaches the kiosk's
// queue and plays, the phone sees the kiosk's state, its controls drive the kiosk, and the
// Phone Queue dialog's QR code reads as the phone address.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';
import { openKiosk, queueTitles, readPhoneQueueDialog } from '../support/kiosk';
import { writeToneAlbum } from '../support/media';

let host: RunningHost;
let browser: Browser;
let folder: string;
let queueBase: string;
const contexts: BrowserContext[] = [];
const shotsDir = process.env.VX_SCREENSHOTS;

beforeAll(async () => {
  folder = writeToneAlbum(tempDir('vx-guestlink-'), ['Alpha', 'Bravo', 'Charlie', 'Delta'].map((t, i) => [`Tone ${t}`, 440 + 50 * i, 60] as [string, number, number]));
  [host, browser] = await Promise.all([startServeMode(), launchBrowser()]);
  queueBase = /guest queue server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())![1];
}, 120_000);

afterAll(async () => {
  while (contexts.length) await contexts.pop()!.close();
  await browser?.close();
  await host?.stop();
});

async function kioskPage(): Promise<Page> {
  // One kiosk at a time: an earlier test's kiosk would take guests' songs too.
  while (contexts.length) await contexts.pop()!.close();
  const { context, page } = await openKiosk(browser, host, { source: 'local', folder, hasTouch: true, watchMedia: true });
  contexts.push(context);
  return page;
}

async function phonePage(): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  contexts.push(context);
  const page = await context.newPage();
  await page.goto(`${queueBase}/`);
  return page;
}

const shoot = async (page: Page, name: string) => {
  if (shotsDir) await page.screenshot({ path: path.join(repoRoot, shotsDir, `${name}.png`) });
};

describe('guest queue link', () => {
  it('takes a phone’s song into the kiosk queue, plays it, publishes the state back, and obeys the phone', async () => {
    const kiosk = await kioskPage();
    const phone = await phonePage();
    await phone.locator('#vx-guest-name').fill('Sam');
    await phone.locator('#vx-search').pressSequentially('Tone Charlie');
    const row = phone.locator('#vx-results-list > li').filter({ hasText: 'Tone Charlie' }).first();
    await row.waitFor();
    const added = Date.now();
    await row.locator('.vx-add').tap();
    await expect.poll(() => queueTitles(kiosk), { timeout: 5_000 }).toEqual(['Tone Charlie']);
    // Within about a second of the phone's tap (the link takes every 800 ms).
    expect(Date.now() - added).toBeLessThan(3_000);
    // Playing: the song moves on (a busy machine may take a moment to start it).
    await expect
      .poll(() => kiosk.evaluate(() => (window as unknown as { __media?: HTMLMediaElement }).__media?.currentTime ?? 0), { timeout: 5_000 })
      .toBeGreaterThan(0.5);

    // The phone sees what the kiosk plays, and who added it.
    await expect.poll(() => phone.locator('#vx-now-title').textContent()).toBe('Tone Charlie');
    await expect.poll(() => phone.locator('#vx-queue-list').textContent()).toContain('Sam');
    await shoot(kiosk, 'guest-link-kiosk');

    // Volume past the top is full volume; a second song and "next" move the kiosk on.
    await phone.locator('#vx-search').fill('Tone Delta');
    await phone.locator('#vx-results-list > li').filter({ hasText: 'Tone Delta' }).first().locator('.vx-add').tap();
    await expect.poll(() => queueTitles(kiosk), { timeout: 5_000 }).toEqual(['Tone Charlie', 'Tone Delta']);
    await fetch(`${queueBase}/api/control`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-VX-Token': await token() },
      body: JSON.stringify({ action: 'set_volume', value: 150 }),
    });
    await expect.poll(() => kiosk.evaluate(() => (window as unknown as { __media: HTMLMediaElement }).__media.volume)).toBe(1);
    await phone.locator('#vx-next').tap();
    await expect.poll(() => kiosk.getByRole('contentinfo', { name: 'Now playing' }).getByText('Tone Delta').count(), { timeout: 5_000 }).toBe(1);
  });

  it('loses no guest song when the answer to a take is lost, and a stale remove takes only the entry the phone meant', async () => {
    const kiosk = await kioskPage();
    // Answers of takes that carry a song are lost on the way back, twice.
    let dropped = 0;
    await kiosk.route(`${queueBase}/api/pending*`, async (route) => {
      const answer = await route.fetch();
      if (dropped < 2 && (await answer.text()).includes('Tone Bravo')) {
        dropped++;
        return route.abort('failed');
      }
      return route.fulfill({ response: answer });
    });
    const add = async (title: string) => {
      const found = (await (await fetch(`${queueBase}/api/search?q=${encodeURIComponent(title)}`, { headers: { 'X-VX-Token': await token() } })).json()) as { songs: { title: string }[] };
      const song = found.songs.find((s) => s.title === title)!;
      const r = await fetch(`${queueBase}/api/queue/add`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-VX-Token': await token() },
        body: JSON.stringify({ song, name: 'Ana' }),
      });
      expect(r.status).toBe(200);
    };
    for (const title of ['Tone Alpha', 'Tone Bravo', 'Tone Charlie']) await add(title);
    await expect.poll(() => queueTitles(kiosk), { timeout: 8_000 }).toEqual(['Tone Alpha', 'Tone Bravo', 'Tone Charlie']);
    expect(dropped).toBe(2);

    // The phone saw Charlie at index 2; the kiosk removed Alpha meanwhile.
    type Item = { id: string; title: string; source: string };
    const published = async () => ((await (await fetch(`${queueBase}/api/queue`)).json()) as { items?: Item[] }).items ?? [];
    await expect.poll(async () => (await published()).map((i) => i.title)).toEqual(['Tone Alpha', 'Tone Bravo', 'Tone Charlie']);
    const charlie = (await published()).find((i) => i.title === 'Tone Charlie')!;
    const panel = kiosk.getByRole('complementary', { name: 'Queue' });
    await panel.locator('li').nth(0).locator('button').first().click();
    await panel.getByRole('button', { name: 'Remove' }).click();
    await expect.poll(() => queueTitles(kiosk)).toEqual(['Tone Bravo', 'Tone Charlie']);
    await fetch(`${queueBase}/api/control`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-VX-Token': await token() },
      body: JSON.stringify({ action: 'remove', value: 2, key: `${charlie.source}:${charlie.id}` }),
    });
    await expect.poll(() => queueTitles(kiosk), { timeout: 5_000 }).toEqual(['Tone Bravo']);
  });

  it('shows the phone address as a QR code that reads back as that address', async () => {
    const kiosk = await kioskPage();
    const offered = await readPhoneQueueDialog(kiosk, (button) => button.click());
    // A machine with no network address for phones shows the text for that instead.
    if (offered) expect(offered.decoded).toBe(offered.shown);
    const dialog = kiosk.getByRole('dialog', { name: 'Phone Queue' });
    await shoot(kiosk, 'phone-queue');
    await dialog.getByRole('button', { name: 'Close', exact: true }).last().click();
    await dialog.waitFor({ state: 'hidden' });
  });
});

async function token(): Promise<string> {
  return /TOKEN = "([0-9a-f]{32})"/.exec(await (await fetch(`${queueBase}/`)).text())![1];
}
