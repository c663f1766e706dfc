// The screensaver in chromium at 1280 x 800 against the real host in serve mode, a local
// song playing: frame times of each style, with and without the live spectrum.
import { afterAll, beforeAll, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser } from '../../tests/support/browser';
import { startServeMode, tempDir, type RunningHost } from '../../tests/support/host';
import { writeToneAlbum } from '../../tests/support/media';

const SECONDS = Number(process.env.VX_SCREENSAVER_SECONDS) || 10;
const STYLES = ['bars', 'aurora', 'rings', 'wave'];

let host: RunningHost;
let browser: Browser;
let folder: string;

beforeAll(async () => {
  folder = writeToneAlbum(tempDir('vx-saver-bench-'), [['Bench Tone', 440, 600]]);
  [host, browser] = await Promise.all([startServeMode(), launchBrowser()]);
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

async function playing(): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`${host.origin}/`);
  await page.evaluate((f) => {
    localStorage.setItem('vx:warmup.art.dismissed', '1');
    localStorage.setItem('vx:local', JSON.stringify({ source: 'local', path: f }));
    localStorage.setItem('vx:debug.idleMs', '1000');
  }, folder);
  await page.reload();
  await page.getByRole('button', { name: 'Start Listening' }).click();
  await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Albums', exact: true }).click();
  await page.locator('section[data-view="albums"]').getByRole('button', { name: /Probe Album/ }).click();
  await page.locator('section[data-view="album-detail"]').getByRole('button', { name: 'Play Now' }).click();
  await page.getByRole('dialog', { name: 'Screensaver' }).waitFor({ timeout: 30_000 });
  return page;
}

const setFeatures = (page: Page, change: Record<string, unknown>) =>
  page.evaluate((c) => {
    const value = JSON.stringify({ ...JSON.parse(localStorage.getItem('vx:features') ?? '{}'), ...c });
    localStorage.setItem('vx:features', value);
    window.dispatchEvent(new StorageEvent('storage', { key: 'vx:features', newValue: value, storageArea: localStorage }));
  }, change);

/** Frame intervals in ms over `seconds`. */
const frames = (page: Page, seconds: number) =>
  page.evaluate(
    (ms) =>
      new Promise<number[]>((resolve) => {
        const out: number[] = [];
        let last = performance.now();
        const end = last + ms;
        requestAnimationFrame(function tick(now) {
          out.push(now - last);
          last = now;
          if (now < end) requestAnimationFrame(tick);
          else resolve(out.slice(1));
        });
      }),
    seconds * 1000,
  );

const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

it('screensaver frame times', async () => {
  const page = await playing();
  const rows: string[] = [];
  let worst = 0;
  for (const fft of [false, true]) {
    for (const style of STYLES) {
      await setFeatures(page, { visualizerStyle: style, visualizerFFT: fft });
      await page.waitForTimeout(500);
      const xs = await frames(page, SECONDS);
      const p95 = pct(xs, 95);
      worst = Math.max(worst, p95);
      rows.push(
        `| ${style.padEnd(7)} | ${(fft ? 'live' : 'idle').padEnd(8)} | ${String(xs.length).padStart(6)} | ${pct(xs, 50).toFixed(1).padStart(7)} | ${p95.toFixed(1).padStart(7)} | ${String(xs.filter((x) => x > 25).length).padStart(6)} |`,
      );
    }
  }
  await page.close();
  console.log(
    [
      '',
      `Screensaver: chromium at 1280 x 800, a local song playing, ${SECONDS} s per row (frame times in ms)`,
      '',
      '| style   | spectrum | frames |  median |     p95 | missed |',
      '|---------|----------|--------|---------|---------|--------|',
      ...rows,
      '',
      `worst p95 ${worst.toFixed(1)} ms (target <= 16.7, one 60 Hz frame within 0.5 ms of jitter: ${worst <= 1000 / 60 + 0.5 ? 'met' : 'NOT met'})`,
    ].join('\n'),
  );
});
