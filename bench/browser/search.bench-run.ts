// The search screen over 100,000 songs in the local library plus a music server, in
// chromium against the real host in serve mode: how long a typed character takes to be
// drawn while search passes run, and how long a pass's results take to be drawn once
// their answers have arrived.
import { afterAll, beforeAll, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { libraryHandler, startFakeSubsonic, type FakeSubsonic } from '../../ui/library/fake_subsonic';
import type { Song } from '../../ui/library/types';
import { launchBrowser } from '../../tests/support/browser';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../../tests/support/host';

const SONGS = 100_000;
const RUNS = Number(process.env.VX_BENCH_RUNS) || 3;
const WORDS = 'Night River Gold Summer Ghost Blue Café Heart Stone Echo Fire Glass Wild Paper Neon Love Rain Star Dream Road'.split(' ');
const QUERIES = ['night', 'love', 'dream', 'stone', 'echo', 'rain', 'gold', 'wild'];
const word = (i: number) => WORDS[i % WORDS.length];
const library = path.join(repoRoot, 'build-bench', 'search-library');

let host: RunningHost;
let browser: Browser;
let fake: FakeSubsonic;
let local = '';

/** An ID3v2.3 text frame. */
function frame(id: string, text: string): Buffer {
  const body = Buffer.concat([Buffer.from([1, 0xff, 0xfe]), Buffer.from(text, 'utf16le')]);
  const head = Buffer.alloc(10);
  head.write(id, 0, 'latin1');
  head.writeUInt32BE(body.length, 4);
  return Buffer.concat([head, body]);
}

function tagged(audio: Buffer, title: string, artist: string, album: string, track: number): Buffer {
  const frames = Buffer.concat([frame('TIT2', title), frame('TPE1', artist), frame('TALB', album), frame('TRCK', String(track))]);
  const head = Buffer.from([0x49, 0x44, 0x33, 3, 0, 0, 0, 0, 0, 0]);
  const n = frames.length;
  head.writeUInt8((n >> 21) & 0x7f, 6);
  head.writeUInt8((n >> 14) & 0x7f, 7);
  head.writeUInt8((n >> 7) & 0x7f, 8);
  head.writeUInt8(n & 0x7f, 9);
  return Buffer.concat([head, frames, audio]);
}

/** 1,000 artists x 10 albums x 10 songs of a short real MP3, made once and kept. */
function makeLibrary() {
  if (fs.existsSync(path.join(library, '.complete'))) return;
  fs.rmSync(library, { recursive: true, force: true });
  const work = tempDir('vx-search-bench-');
  const base = path.join(work, 'base.mp3');
  execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=0.3', '-ac', '1', '-c:a', 'libmp3lame', '-b:a', '32k', '-map_metadata', '-1', '-id3v2_version', '0', base]);
  const audio = fs.readFileSync(base);
  for (let a = 0; a < SONGS / 100; a++) {
    const artist = `${word(a * 7)} ${word(a * 3 + 1)} Band ${a}`;
    for (let b = 0; b < 10; b++) {
      const album = `${word(a + b * 5)} ${word(a * 11 + b)} ${a}-${b}`;
      const dir = path.join(library, `Artist ${a}`, `Album ${b}`);
      fs.mkdirSync(dir, { recursive: true });
      for (let t = 0; t < 10; t++) {
        const n = a * 100 + b * 10 + t;
        const title = `${word(n * 13 + 3)} ${word(n * 17 + 5)} ${n}`;
        fs.writeFileSync(path.join(dir, `${t + 1}.mp3`), tagged(audio, title, artist, album, t + 1));
      }
    }
  }
  fs.writeFileSync(path.join(library, '.complete'), '');
  fs.rmSync(work, { recursive: true, force: true });
}

beforeAll(async () => {
  makeLibrary();
  const songs: Song[] = Array.from({ length: 20_000 }, (_, i) => ({
    id: `nd-${i}`,
    title: `${word(i * 7)} ${word(i * 3 + 2)} Live ${i}`,
    artist: `Server Artist ${i % 500}`,
    album: `Server Album ${i % 2000}`,
    albumId: `nda-${i % 2000}`,
  }));
  [host, browser, fake] = await Promise.all([startServeMode(), launchBrowser(), startFakeSubsonic(libraryHandler({ songs }))]);
  local = /local library server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())![1];
}, 600_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await fake?.close();
});

async function signedIn(): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  // Every key's time from the event to the next paint after it was handled (Event Timing:
  // keys under its 16 ms floor are not reported and count as 16), the long tasks, and the
  // paints that bring results.
  await page.addInitScript(() => {
    const w = window as unknown as { __keys: number[]; __longAt: number; __afterPaint: (then: (t: number) => void) => void };
    w.__keys = [];
    w.__longAt = 0;
    w.__afterPaint = (then) => requestAnimationFrame(() => setTimeout(() => then(performance.now()), 0));
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.name === 'keydown') w.__keys.push(e.duration);
    }).observe({ type: 'event', durationThreshold: 16 } as PerformanceObserverInit);
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.__longAt = Math.max(w.__longAt, e.startTime + e.duration);
    }).observe({ type: 'longtask' });
  });
  await page.goto(`${host.origin}/`);
  await page.evaluate(
    ([url, folder]) => {
      localStorage.setItem('vx:warmup.art.dismissed', '1');
      localStorage.setItem('vx:local', JSON.stringify({ source: 'both', path: folder }));
      localStorage.setItem('vx2.server.config', JSON.stringify({ url, username: 'bench' }));
    },
    [fake.url, library] as const,
  );
  await page.reload();
  await page.getByRole('textbox', { name: 'Password', exact: true }).click();
  await page.keyboard.type('x');
  await page.getByRole('button', { name: 'Start Listening' }).click();
  await page.getByRole('navigation', { name: 'Library' }).waitFor({ timeout: 60_000 });
  for (;;) {
    const lib = await (await fetch(`${local}/library`)).json();
    if (!lib.scanning && lib.songs.length === SONGS) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  await page.getByRole('banner').getByRole('button', { name: 'Search', exact: true }).click();
  await page.getByRole('textbox', { name: 'Search your music' }).waitFor();
  // The end of the scan reads the whole library once (100,000 songs of JSON); measure the
  // screen once that has passed, after one unmeasured query has loaded its code.
  const quiet = () => page.evaluate(() => performance.now() - (window as unknown as { __longAt: number }).__longAt > 1500);
  while (!(await quiet())) await page.waitForTimeout(250);
  for (const ch of 'blue') await page.keyboard.press(ch);
  await page.getByRole('heading', { name: /^(Songs|Albums|Artists) / }).first().waitFor();
  for (let i = 0; i < 4; i++) await page.keyboard.press('Backspace');
  await page.waitForTimeout(600);
  await page.evaluate(() => ((window as unknown as { __keys: number[] }).__keys = []));
  // The results' paints.
  await page.evaluate(() => {
    const w = window as unknown as { __draws: number[]; __afterPaint: (then: (t: number) => void) => void };
    w.__draws = [];
    const field = document.querySelector('[aria-label="Search your music"]') as HTMLElement;
    const section = document.querySelector('section[data-view="search"]')!;
    // Result rows, cards and headings arriving; covers filling in later are not results.
    const isResult = (n: Node) => n instanceof Element && n.tagName !== 'IMG' && !(n.tagName === 'SPAN' && n.getAttribute('role') === 'img');
    new MutationObserver((records) => {
      if (records.some((r) => !field.contains(r.target) && [...r.addedNodes].some(isResult))) w.__afterPaint((t) => w.__draws.push(t));
    }).observe(section, { childList: true, subtree: true });
  });
  return page;
}

const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

it('search at 100,000 local songs plus a server', async () => {
  const keys: number[] = [];
  const toDrawn: number[] = [];
  const toFirst: number[] = [];
  let passes = 0;
  for (let run = 0; run < RUNS; run++) {
    const page = await signedIn();
    for (const q of QUERIES) {
      await page.evaluate(() => {
        performance.clearResourceTimings();
        (window as unknown as { __draws: number[] }).__draws = [];
      });
      // Each key lands after the previous one's quiet time ended, while its pass runs.
      for (const ch of q) {
        await page.keyboard.press(ch);
        await page.waitForTimeout(360 + Math.random() * 60);
      }
      await page.waitForTimeout(1500);
      const { answered, drawn, keyTimes, pressed } = await page.evaluate((pressed) => {
        const w = window as unknown as { __draws: number[]; __keys: number[] };
        const ends = performance
          .getEntriesByType('resource')
          .filter((e) => /\/(search\?|rest\/search3)/.test(e.name))
          .map((e) => (e as PerformanceResourceTiming).responseEnd);
        const last = Math.max(...ends);
        const keyTimes = w.__keys.splice(0);
        return { answered: last, drawn: w.__draws.filter((t) => t >= last), keyTimes, pressed };
      }, q.length);
      keys.push(...keyTimes, ...Array(Math.max(0, pressed - keyTimes.length)).fill(16));
      if (drawn.length) {
        toFirst.push(Math.min(...drawn) - answered);
        toDrawn.push(Math.max(...drawn) - answered);
        passes++;
      }
      for (let i = 0; i < q.length; i++) await page.keyboard.press('Backspace');
      await page.waitForTimeout(600);
      await page.evaluate(() => ((window as unknown as { __keys: number[] }).__keys = []));
    }
    await page.close();
  }
  const row = (what: string, xs: number[]) =>
    `| ${what.padEnd(52)} | ${String(xs.length).padStart(7)} | ${pct(xs, 50).toFixed(1).padStart(8)} | ${pct(xs, 95).toFixed(1).padStart(8)} | ${Math.max(...xs).toFixed(1).padStart(8)} |`;
  const lines = [
    '',
    `Search: ${SONGS.toLocaleString()} local songs plus a music server of 20,000 songs, chromium at 1280 x 800, ${RUNS} runs of ${QUERIES.length} queries`,
    '',
    `| ${'what (ms)'.padEnd(52)} | ${'samples'.padStart(7)} | ${'median'.padStart(8)} | ${'p95'.padStart(8)} | ${'max'.padStart(8)} |`,
    `|${'-'.repeat(54)}|${'-'.repeat(9)}|${'-'.repeat(10)}|${'-'.repeat(10)}|${'-'.repeat(10)}|`,
    row('key to its character drawn, passes running', keys),
    row('last answer of a pass to its first results drawn', toFirst),
    row('last answer of a pass to all its results drawn', toDrawn),
    '',
    `typing max ${Math.max(...keys).toFixed(1)} ms (target < 50: ${Math.max(...keys) < 50 ? 'met' : 'NOT met'}); ` +
      `results drawn max ${Math.max(...toFirst).toFixed(1)} ms after the answers, all of them ${Math.max(...toDrawn).toFixed(1)} ms (target <= 200: ${Math.max(...toDrawn) <= 200 ? 'met' : Math.max(...toFirst) <= 200 ? 'met for the first results, NOT for all' : 'NOT met'}); ${passes} passes`,
  ];
  console.log(lines.join('\n'));
});
