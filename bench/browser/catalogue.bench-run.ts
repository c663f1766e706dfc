// All Albums over a 100,000-album catalogue on a fake music server, in chromium against the
// real host in serve mode: time from opening the tab to the first rows drawn, and frame times
// while going from top to bottom by the letter rail and by flinging.
import { afterAll, beforeAll, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { libraryHandler, startFakeSubsonic, type FakeSubsonic } from '../../ui/library/fake_subsonic';
import type { Album } from '../../ui/library/types';
import { launchBrowser } from '../../tests/support/browser';
import { startServeMode, type RunningHost } from '../../tests/support/host';

const ALBUMS = 100_000;
const RUNS = Number(process.env.VX_BENCH_RUNS) || 3;
const WORDS = 'Amber Blue Copper Dawn Echo Fable Glass Harbor Iris Jade Kite Lumen Mist Nova Opal Prism Quartz Raven Sable Tide Umber Velvet Willow Xenon Yarrow Zephyr'.split(' ');

let host: RunningHost;
let browser: Browser;
let fake: FakeSubsonic;

beforeAll(async () => {
  const albums: Album[] = Array.from({ length: ALBUMS }, (_, i) => ({
    id: `a${i}`,
    name: `${WORDS[Math.floor((i / ALBUMS) * WORDS.length)]} ${String(i).padStart(6, '0')}`,
    artist: `Artist ${i % 997}`,
    artistId: `ar${i % 997}`,
    year: 1960 + (i % 60),
  }));
  [host, browser, fake] = await Promise.all([startServeMode(), launchBrowser(), startFakeSubsonic(libraryHandler({ albums }))]);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await fake?.close();
});

async function signedIn(): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`${host.origin}/`);
  await page.evaluate((url) => {
    localStorage.setItem('vx:warmup.art.dismissed', '1');
    localStorage.setItem('vx:local', JSON.stringify({ source: 'navidrome' }));
    localStorage.setItem('vx2.server.config', JSON.stringify({ url, username: 'bench' }));
  }, fake.url);
  await page.reload();
  await page.getByRole('textbox', { name: 'Password', exact: true }).click();
  await page.keyboard.type('x');
  await page.getByRole('button', { name: 'Start Listening' }).click();
  await page.getByRole('navigation', { name: 'Library' }).waitFor({ timeout: 30_000 });
  return page;
}

/** Frame intervals in ms while `act` runs. */
async function frames(page: Page, act: () => Promise<void>): Promise<number[]> {
  await page.evaluate(() => {
    const w = window as unknown as { __frames: number[]; __framing: boolean };
    w.__frames = [];
    w.__framing = true;
    let last = performance.now();
    const tick = (now: number) => {
      w.__frames.push(now - last);
      last = now;
      if (w.__framing) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await act();
  return page.evaluate(() => {
    const w = window as unknown as { __frames: number[]; __framing: boolean };
    w.__framing = false;
    return w.__frames.slice(1);
  });
}

const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const median = (xs: number[]) => pct(xs, 50);

it('All Albums at 100,000 albums', async () => {
  const firstRows: number[] = [];
  const rail: number[][] = [];
  const fling: number[][] = [];
  let loaded = 0;
  for (let run = 0; run < RUNS; run++) {
    const page = await signedIn();
    const view = page.locator('section[data-view="albums"]');
    const t0 = Date.now();
    await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Albums', exact: true }).click();
    await view.getByRole('button', { name: /^Amber 000000/ }).waitFor();
    firstRows.push(Date.now() - t0);

    // Every page in, so the scroll covers the whole catalogue.
    await view.getByText(`${ALBUMS.toLocaleString()} albums`).waitFor({ timeout: 120_000 });
    loaded = ALBUMS;

    const railBox = (await view.getByRole('navigation', { name: 'Jump to letter' }).boundingBox())!;
    const x = railBox.x + railBox.width / 2;
    rail.push(
      await frames(page, async () => {
        await page.mouse.move(x, railBox.y + 4);
        await page.mouse.down();
        for (let i = 1; i <= 60; i++) {
          await page.mouse.move(x, railBox.y + 4 + ((railBox.height - 8) * i) / 60);
          await page.waitForTimeout(16);
        }
        await page.mouse.up();
      }),
    );

    await view.evaluate((el) => (el.scrollTop = 0));
    await page.mouse.move(800, 400);
    fling.push(
      await frames(page, async () => {
        // A fling: large wheel steps as fast as the page takes them, top to bottom.
        const total = await view.evaluate((el) => el.scrollHeight - el.clientHeight);
        for (let moved = 0; moved < total; moved += 6000) await page.mouse.wheel(0, 6000);
        await page.waitForTimeout(300);
      }),
    );
    await page.close();
  }

  // A 60 Hz display paces frames 16.67 ms apart with a little timer jitter either side; a
  // frame over 25 ms is one the page missed.
  const VSYNC = 1000 / 60;
  const dropped = (xs: number[]) => xs.filter((x) => x > 25).length;
  const row = (what: string, xs: number[], missed = '') =>
    `| ${what.padEnd(44)} | ${String(xs.length).padStart(7)} | ${median(xs).toFixed(1).padStart(8)} | ${pct(xs, 95).toFixed(1).padStart(8)} | ${missed.padStart(7)} |`;
  const worst = Math.max(pct(rail.flat(), 95), pct(fling.flat(), 95));
  const lines = [
    '',
    `All Albums: ${loaded.toLocaleString()} albums from a fake music server, chromium at 1280 x 800, ${RUNS} runs`,
    '',
    `| ${'what'.padEnd(44)} | ${'samples'.padStart(7)} | ${'median'.padStart(8)} | ${'p95'.padStart(8)} | ${'missed'.padStart(7)} |`,
    `|${'-'.repeat(46)}|${'-'.repeat(9)}|${'-'.repeat(10)}|${'-'.repeat(10)}|${'-'.repeat(9)}|`,
    row('open All Albums to first rows drawn (ms)', firstRows),
    row('frame time, letter rail top to bottom (ms)', rail.flat(), String(dropped(rail.flat()))),
    row('frame time, fling top to bottom (ms)', fling.flat(), String(dropped(fling.flat()))),
    '',
    `first rows ${median(firstRows)} ms (target <= 1000: ${median(firstRows) <= 1000 ? 'met' : 'NOT met'}); ` +
      `frame p95 rail ${pct(rail.flat(), 95).toFixed(1)} ms, fling ${pct(fling.flat(), 95).toFixed(1)} ms ` +
      `(target <= 16.7, one 60 Hz frame within 0.5 ms of jitter: ${worst <= VSYNC + 0.5 ? 'met' : 'NOT met'})`,
  ];
  console.log(lines.join('\n'));
});
