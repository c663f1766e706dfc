// The real player engine in real chromium on the serve-mode origin: local library songs
// play through a queue, crossfade, seek, and a station keeps playing through the real
// radio proxy when its upstream drops once.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import type { Browser } from 'playwright-core';
import type { Song } from '../../ui/library/types';
import { launchBrowser } from '../support/browser';
import { bundleEntry, openHarnessPage, type HarnessPage } from '../support/harness';
import { startServeMode, tempDir, type RunningHost } from '../support/host';
import { scanIntoHost, writeStationAudio, writeToneAlbum, type Tone } from '../support/media';
import { haveRadioTestHost, radioTestHostBinary, startFakeStation, startRadioTestHost } from '../support/radio';
import type { PlayerProbe, ProbeSetup, ProbeView } from './fixtures/player_probe';

const ENTRY = 'tests/e2e/fixtures/player_probe.ts';
const TONES: readonly Tone[] = [
  ['Tone A', 330, 2],
  ['Tone B', 440, 2],
  ['Tone C', 550, 2],
  ['Long Tone', 660, 8],
];

type Win = Window & { playerProbe: PlayerProbe };

let dir: string;
let host: RunningHost;
let browser: Browser;
let probeScript: string;

/** A fresh page with the engine built; the library's songs by title. */
async function openPlayer(setup: ProbeSetup): Promise<{ page: HarnessPage; songs: Record<string, Song> }> {
  const page = await openHarnessPage(browser, host.origin, probeScript);
  const songs = await page.evaluate((s) => (window as unknown as Win).playerProbe.setup(s), setup);
  return { page, songs };
}

const view = (page: HarnessPage): Promise<ProbeView> =>
  page.evaluate(() => (window as unknown as Win).playerProbe.view());

const playQueue = (page: HarnessPage, songs: Song[]) =>
  page.evaluate((q) => (window as unknown as Win).playerProbe.engine().playQueue(q), songs);

const events = (page: HarnessPage) => page.evaluate(() => (window as unknown as Win).playerProbe.events());

beforeAll(async () => {
  dir = tempDir('vx-player-');
  const music = writeToneAlbum(dir, TONES);
  [host, browser, probeScript] = await Promise.all([startServeMode(), launchBrowser(), bundleEntry(ENTRY)]);
  await scanIntoHost(host, music, TONES.length);
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('player engine in the browser', () => {
  it('plays a queue through, each finished song leaving it, and stops after the last', async () => {
    const { page, songs } = await openPlayer({ crossfadeSec: 0 });
    const queue = [songs['Tone A'], songs['Tone B'], songs['Tone C']];
    const title = new Map(queue.map((s) => [s.localId, s.title]));
    await playQueue(page, queue);

    await expect
      .poll(async () => (await events(page)).some((e) => e.type === 'ended' && e.song === songs['Tone C'].localId), {
        timeout: 40_000,
        interval: 250,
      })
      .toBe(true);

    // What the element itself did, repeats of an event folded together.
    const seen = (await events(page))
      .filter((e) => e.type === 'playing' || e.type === 'ended')
      .map((e) => `${e.type} ${title.get(e.song)}`)
      .filter((e, i, all) => e !== all[i - 1]);
    expect(seen).toEqual([
      'playing Tone A', 'ended Tone A',
      'playing Tone B', 'ended Tone B',
      'playing Tone C', 'ended Tone C',
    ]);
    const steps = await page.evaluate(() => (window as unknown as Win).playerProbe.steps());
    expect(steps.filter((s) => s.current !== null)).toEqual([
      { current: 'Tone A', currentIndex: 0, queue: ['Tone A', 'Tone B', 'Tone C'] },
      { current: 'Tone B', currentIndex: 0, queue: ['Tone B', 'Tone C'] },
      { current: 'Tone C', currentIndex: 0, queue: ['Tone C'] },
    ]);
    // The queue ran dry: nothing is current, so the next song added starts by itself.
    await expect.poll(async () => (await view(page)).current, { timeout: 5_000 }).toBeNull();
    expect(await view(page)).toMatchObject({ queue: [], isPlaying: false, paused: true, readyState: 0 });
    expect(page.problems()).toEqual([]);
    await page.close();
  });

  it('coin-locked with one credit: the first song plays and is paid, the second waits, play replays nothing, a coin starts it', async () => {
    const { page, songs } = await openPlayer({ crossfadeSec: 0, bank: 1 });
    const [a, b] = [songs['Tone A'], songs['Tone B']];
    await playQueue(page, [a, b]);
    await expect
      .poll(async () => (await events(page)).some((e) => e.type === 'ended' && e.song === a.localId), { timeout: 20_000 })
      .toBe(true);
    const playing = async () => (await events(page)).filter((e) => e.type === 'playing').map((e) => e.song);
    expect(await view(page)).toMatchObject({ current: 'Tone A', queue: ['Tone A', 'Tone B'], isPlaying: false, bank: 0 });

    await page.evaluate(() => (window as unknown as Win).playerProbe.engine().togglePlay());
    expect((await view(page)).notice).toBe('Insert coin to play');
    await page.waitForTimeout(1500);
    expect(await playing()).toEqual([a.localId]);
    expect(await view(page)).toMatchObject({ current: 'Tone A', paused: true, ended: true, bank: 0 });

    await page.evaluate(() => (window as unknown as Win).playerProbe.credits().pulse());
    await expect.poll(playing, { timeout: 10_000 }).toEqual([a.localId, b.localId]);
    expect(await view(page)).toMatchObject({ current: 'Tone B', queue: ['Tone B'], bank: 0 });
    expect(page.problems()).toEqual([]);
    await page.evaluate(() => (window as unknown as Win).playerProbe.engine().clearQueue());
    await page.close();
  });

  it('crossfades: the volume dips across the song change and comes back to the user volume', async () => {
    const { page, songs } = await openPlayer({ crossfadeSec: 1 });
    const first = songs['Tone A'].localId!;
    const second = songs['Long Tone'].localId!;
    await page.evaluate(() => {
      const probe = (window as unknown as Win).playerProbe;
      probe.engine().setVolume(0.8);
      probe.sampleVolume();
    });
    await playQueue(page, [songs['Tone A'], songs['Long Tone']]);

    const samplesOf = async (song: string) =>
      (await page.evaluate(() => (window as unknown as Win).playerProbe.volumes())).filter((s) => s.song === song && !s.paused);
    // Wait until the second song has come up again after starting low.
    await expect
      .poll(
        async () => {
          const v = (await samplesOf(second)).map((s) => s.volume);
          const low = v.findIndex((x) => x < 0.8);
          return low >= 0 && v.slice(low).some((x) => x === 0.8);
        },
        { timeout: 30_000, interval: 200 },
      )
      .toBe(true);

    const before = (await samplesOf(first)).map((s) => s.volume);
    expect(Math.max(...before)).toBe(0.8);
    expect(Math.min(...before)).toBeLessThan(0.4);
    const after = (await samplesOf(second)).map((s) => s.volume);
    expect(after[0]).toBeLessThan(0.4);
    expect(after.at(-1)).toBe(0.8);
    expect(await view(page)).toMatchObject({ current: 'Long Tone', isPlaying: true, volume: 0.8 });
    expect(page.problems()).toEqual([]);
    await page.evaluate(() => (window as unknown as Win).playerProbe.engine().clearQueue());
    await page.close();
  });

  it('lands a seek where asked', async () => {
    const { page, songs } = await openPlayer({ crossfadeSec: 0 });
    const long = songs['Long Tone'].localId!;
    await playQueue(page, [songs['Long Tone']]);
    await expect
      .poll(async () => (await events(page)).some((e) => e.type === 'playing' && e.song === long), { timeout: 20_000 })
      .toBe(true);
    await expect.poll(async () => (await view(page)).readyState, { timeout: 10_000 }).toBeGreaterThanOrEqual(1);

    await page.evaluate(() => (window as unknown as Win).playerProbe.engine().seek(5));
    await expect
      .poll(async () => (await events(page)).find((e) => e.type === 'seeked' && e.song === long), { timeout: 10_000 })
      .toBeDefined();
    const seeked = (await events(page)).find((e) => e.type === 'seeked')!;
    expect(Math.abs(seeked.time - 5)).toBeLessThan(0.5);
    // It plays on from there, not from where it was.
    await expect.poll(async () => (await view(page)).currentTime, { timeout: 10_000 }).toBeGreaterThan(5.5);
    expect(page.problems()).toEqual([]);
    await page.evaluate(() => (window as unknown as Win).playerProbe.engine().clearQueue());
    await page.close();
  });

  const radioTitle = haveRadioTestHost()
    ? 'keeps a station playing through the radio proxy when the station drops once'
    : `station through the radio proxy: SKIPPED, ${radioTestHostBinary} is missing (build it with scripts/build tests)`;
  if (!haveRadioTestHost()) console.warn(radioTitle);
  it.skipIf(!haveRadioTestHost())(radioTitle, async () => {
    // A live-style stream: constant bit rate, no header frames telling a length.
    const { file, bytesPerSecond } = writeStationAudio(path.join(dir, 'station.mp3'), 12);
    const dropAt = 6; // seconds of audio the first connection carries
    // Twice real time, so the cut comes while the element is still playing what came before.
    const station = await startFakeStation(readFileSync(file), { dropAfter: dropAt * bytesPerSecond, chunk: 4000, everyMs: 250 });
    const radio = await startRadioTestHost({ 'radio.example.com': station.port });
    try {
      const { page } = await openPlayer({ crossfadeSec: 0, radioBase: radio.base });
      const streamUrl = 'http://radio.example.com:8000/live';
      await page.evaluate(
        (url) => (window as unknown as Win).playerProbe.engine().playRadio({ id: 'probe-fm', name: 'Probe FM', url, genre: 'Test' }),
        streamUrl,
      );
      const opened = (await view(page)).src;
      await expect
        .poll(() => page.evaluate(() => (window as unknown as Win).playerProbe.furthest()), { timeout: 40_000, interval: 500 })
        .toBeGreaterThan(dropAt + 2);
      expect(station.connections()).toBeGreaterThanOrEqual(2);
      const state = await view(page);
      expect(state).toMatchObject({ radio: 'probe-fm', radioError: null, isPlaying: true, paused: false });
      expect(opened.startsWith(`${radio.base}/radio/stream?url=${encodeURIComponent(streamUrl)}&_rv=`)).toBe(true);
      // The proxy bridged the drop: the element never had to open the station again.
      expect(state.src).toBe(opened);
      expect((await events(page)).map((e) => e.type)).not.toContain('error');
      expect(page.problems()).toEqual([]);
      await page.evaluate(() => (window as unknown as Win).playerProbe.engine().stopRadio());
      await page.close();
    } finally {
      await radio.stop();
      await station.close();
    }
  });
});
