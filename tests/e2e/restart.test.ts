// A kiosk left alone: the host is killed with SIGKILL in the middle of a paid song with
// guests' songs queued, as a crash or a power cut would, and the kiosk service starts it
// again. With nobody touching anything, the same song plays again near where it stopped,
// with the same queue and who added each song, and the song is not paid for twice.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readFileSync, renameSync, rmSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { startServeMode, tempDir, type RunningHost } from '../support/host';
import { writeToneAlbum } from '../support/media';

let browser: Browser;
let context: BrowserContext;
let host: RunningHost | undefined;
let dataDir: string;
let folder: string;
let port: number;

type Item = { title: string; addedBy?: string };

async function freePort(): Promise<number> {
  const server = net.createServer();
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const { port: p } = server.address() as net.AddressInfo;
  await new Promise((r) => server.close(r));
  return p;
}

/** The kiosk service starting the host: the same data folder and the same kiosk address. */
const startHost = () => startServeMode({ dataDir, resume: true, env: { VELLUMOX_SERVE_PORT: String(port) } });

const queueBase = () => /guest queue server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host!.stderr())![1];
const token = async () => /TOKEN = "([0-9a-f]{32})"/.exec(await (await fetch(`${queueBase()}/`)).text())![1];
const published = async (): Promise<{ current: Item | null; items: Item[] }> => {
  const q = (await (await fetch(`${queueBase()}/api/queue`)).json()) as { current?: Item | null; items?: Item[] };
  return { current: q.current ?? null, items: (q.items ?? []).map(({ title, addedBy }) => ({ title, ...(addedBy ? { addedBy } : {}) })) };
};
const media = (page: Page) =>
  page.evaluate(() => {
    const m = (window as unknown as { __media?: HTMLMediaElement }).__media;
    return { src: m?.currentSrc ?? '', time: m?.currentTime ?? 0, paused: m?.paused ?? true };
  });

async function kioskPage(): Promise<Page> {
  const page = await context.newPage();
  await page.addInitScript(() => {
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
      (window as unknown as { __media: HTMLMediaElement }).__media = this;
      return play.call(this);
    };
  });
  await page.goto(`http://127.0.0.1:${port}/`);
  return page;
}

beforeAll(async () => {
  folder = writeToneAlbum(tempDir('vx-restart-music-'), [
    ['Night Shift', 330, 120],
    ['Second Round', 440, 60],
    ['Last Call', 550, 60],
  ]);
  dataDir = tempDir('vx-restart-data-');
  port = await freePort();
  [host, browser] = await Promise.all([startHost(), launchBrowser()]);
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
}, 120_000);

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(path.dirname(folder), { recursive: true, force: true });
});

describe('a restart in the middle of the night', () => {
  it('plays the same song again near where it stopped, with the same queue, unpaid twice', async () => {
    const page = await kioskPage();
    await page.evaluate((f) => {
      localStorage.setItem('vx:local', JSON.stringify({ source: 'local', path: f }));
      localStorage.setItem('vx:warmup.art.dismissed', '1');
      localStorage.setItem('vx:features', JSON.stringify({ creditSystem: true, crossfade: false }));
    }, folder);
    await page.reload();
    await page.getByRole('button', { name: 'Start Listening' }).click();
    await page.getByRole('navigation', { name: 'Library' }).waitFor({ timeout: 30_000 });
    for (let i = 0; i < 3; i++) await page.keyboard.press('F12');
    await page.getByRole('status', { name: 'Credits' }).getByText('3 credits').waitFor();

    // The operator plays the album's first song; two guests queue theirs from their phones.
    await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Albums', exact: true }).click();
    await page.locator('section[data-view="albums"]').getByRole('button', { name: /Probe Album/ }).click();
    const detail = page.locator('section[data-view="album-detail"]');
    await detail.getByText('Night Shift').click();
    await detail.getByRole('button', { name: /^Play Selected/ }).click();
    for (const [title, name] of [['Last Call', 'Sam'], ['Second Round', 'Alex']]) {
      const found = (await (await fetch(`${queueBase()}/api/search?q=${encodeURIComponent(title)}`, { headers: { 'X-VX-Token': await token() } })).json()) as { songs: { title: string }[] };
      const r = await fetch(`${queueBase()}/api/queue/add`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-VX-Token': await token() },
        body: JSON.stringify({ song: found.songs.find((s) => s.title === title), name }),
      });
      expect(r.status).toBe(200);
    }
    const queued = [{ title: 'Night Shift' }, { title: 'Last Call', addedBy: 'Sam' }, { title: 'Second Round', addedBy: 'Alex' }];
    await expect.poll(async () => (await published()).items, { timeout: 10_000 }).toEqual(queued);
    await expect.poll(async () => (await media(page)).time, { timeout: 20_000 }).toBeGreaterThan(8);
    await page.getByRole('status', { name: 'Credits' }).getByText('2 credits').waitFor();

    // The position is in the data folder within a few seconds, whatever the browser keeps.
    const resumeFile = path.join(dataDir, 'resume.json');
    await expect.poll(() => JSON.parse(readFileSync(resumeFile, 'utf8')).position ?? 0, { timeout: 10_000 }).toBeGreaterThan(8);
    const stoppedAt = (await media(page)).time;
    host!.proc.kill('SIGKILL');
    await new Promise((r) => host!.proc.once('exit', r));
    await page.close();

    // The kiosk service starts it again; the window opens on the kiosk address. No touch.
    host = await startHost();
    const again = await kioskPage();
    await expect.poll(async () => (await media(again)).src, { timeout: 15_000 }).toMatch(/\/stream\?id=/);
    await expect.poll(async () => (await media(again)).paused, { timeout: 10_000 }).toBe(false);
    const resumedAt = (await media(again)).time;
    expect(resumedAt).toBeGreaterThan(stoppedAt - 6);
    expect(resumedAt).toBeLessThan(stoppedAt + 6);
    await again.getByRole('contentinfo', { name: 'Now playing' }).getByText('Night Shift').waitFor();
    await expect.poll(async () => (await published()).items, { timeout: 10_000 }).toEqual(queued);
    // Paid before the crash: not paid again.
    await again.getByRole('status', { name: 'Credits' }).getByText('2 credits').waitFor();
    await again.waitForTimeout(2000);
    expect(await again.getByRole('status', { name: 'Credits' }).getByText('2 credits').count()).toBe(1);

    // Killed again while the music drive is out: that start never found the songs, and the
    // next one, with the drive back, still resumes them.
    await expect.poll(() => JSON.parse(readFileSync(resumeFile, 'utf8')).position ?? 0, { timeout: 10_000 }).toBeGreaterThan(resumedAt + 4);
    const secondStop = (await media(again)).time;
    host!.proc.kill('SIGKILL');
    await new Promise((r) => host!.proc.once('exit', r));
    await again.close();
    const away = `${folder}.away`;
    renameSync(folder, away);
    host = await startHost();
    const without = await kioskPage();
    await without.getByText('Folder not found').waitFor({ timeout: 15_000 });
    await without.waitForTimeout(1500); // past any save the start would make
    expect(JSON.parse(readFileSync(resumeFile, 'utf8')).queue.map((s: { title: string }) => s.title)).toEqual(queued.map((q) => q.title));
    host!.proc.kill('SIGKILL');
    await new Promise((r) => host!.proc.once('exit', r));
    await without.close();
    renameSync(away, folder);
    host = await startHost();
    const back = await kioskPage();
    await expect.poll(async () => (await media(back)).paused, { timeout: 20_000 }).toBe(false);
    expect((await media(back)).time).toBeGreaterThan(secondStop - 6);
    await back.getByRole('contentinfo', { name: 'Now playing' }).getByText('Night Shift').waitFor();
    await expect.poll(async () => (await published()).items, { timeout: 10_000 }).toEqual(queued);
  }, 180_000);
});
