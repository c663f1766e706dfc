// UI modules bundled into real chromium on the serve-mode origin: a local library song
// plays to its end, and a station that drops its connection keeps playing through the
// real radio proxy.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import type { Browser } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { bundleEntry, openHarnessPage, type HarnessPage } from '../support/harness';
import { startServeMode, tempDir, type RunningHost } from '../support/host';
import { scanIntoHost, writeStationAudio, writeToneAlbum } from '../support/media';
import { haveRadioTestHost, radioTestHostBinary, startFakeStation, startRadioTestHost } from '../support/radio';
import type { AudioProbe, ProbeState } from './fixtures/audio_probe';

const ENTRY = 'tests/e2e/fixtures/audio_probe.ts';

let dir: string;
let host: RunningHost;
let browser: Browser;
let probeScript: string;
let localBase: string;
let songId: string;

const probe = (page: HarnessPage) => ({
  state: () => page.evaluate(() => (window as unknown as { audioProbe: AudioProbe }).audioProbe.state()),
  playLocalSong: (id: string) =>
    page.evaluate((i) => (window as unknown as { audioProbe: AudioProbe }).audioProbe.playLocalSong(i), id),
  playStation: (url: string, base: string) =>
    page.evaluate(([u, b]) => (window as unknown as { audioProbe: AudioProbe }).audioProbe.playStation(u, b), [url, base]),
});

beforeAll(async () => {
  dir = tempDir('vx-harness-');
  const music = writeToneAlbum(dir, [['Tone', 440, 3]]);
  [host, browser, probeScript] = await Promise.all([startServeMode(), launchBrowser(), bundleEntry(ENTRY)]);
  let library;
  ({ localBase, library } = await scanIntoHost(host, music, 1));
  songId = library.songs.find((s) => s.title === 'Tone')!.id;
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('browser harness', () => {
  it('plays a local library song to its end', async () => {
    const page = await openHarnessPage(browser, host.origin, probeScript);
    const p = probe(page);
    expect(await p.playLocalSong(songId)).toBe(`${localBase}/stream?id=${encodeURIComponent(songId)}`);
    await expect.poll(async () => (await p.state()).ended, { timeout: 30_000 }).toBe(true);
    const state = await p.state();
    expect(state.events).toEqual(expect.arrayContaining(['play', 'playing', 'ended']));
    expect(state.error).toBeNull();
    expect(state.furthest).toBeGreaterThan(2.5);
    expect(page.problems()).toEqual([]);
    await page.close();
  });

  const radioTitle = haveRadioTestHost()
    ? 'keeps a station playing through the radio proxy when the station drops once'
    : `station through the radio proxy: SKIPPED, ${radioTestHostBinary} is missing (build it with scripts/build tests)`;
  if (!haveRadioTestHost()) console.warn(radioTitle);
  it.skipIf(!haveRadioTestHost())(radioTitle, async () => {
    // A live-style stream: constant bit rate, no header frames telling a length.
    const { file, bytesPerSecond } = writeStationAudio(path.join(dir, 'station.mp3'), 12);
    const audio = readFileSync(file);
    const dropAt = 6; // seconds of audio the first connection carries
    // Twice real time, so the cut comes while the element is still playing what came before.
    const station = await startFakeStation(audio, { dropAfter: dropAt * bytesPerSecond, chunk: 4000, everyMs: 250 });
    const radio = await startRadioTestHost({ 'radio.example.com': station.port });
    try {
      const page = await openHarnessPage(browser, host.origin, probeScript);
      const p = probe(page);
      const streamUrl = 'http://radio.example.com:8000/live';
      expect(await p.playStation(streamUrl, radio.base)).toMatch(
        `${radio.base}/radio/stream?url=${encodeURIComponent(streamUrl)}&_rv=`,
      );
      let last: ProbeState | undefined;
      await expect
        .poll(async () => (last = await p.state()).furthest, { timeout: 40_000, interval: 500 })
        .toBeGreaterThan(dropAt + 2);
      expect(station.connections()).toBeGreaterThanOrEqual(2);
      expect(last!.error).toBeNull();
      expect(last!.events).not.toContain('ended');
      expect(page.problems()).toEqual([]);
      await page.close();
    } finally {
      await radio.stop();
      await station.close();
    }
  });
});
