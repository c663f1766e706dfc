// UI modules bundled into real chromium on the serve-mode origin: a local library song
// plays to its end, and a station that drops its connection keeps playing through the
// real radio proxy.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import type { Browser } from 'playwright-core';
import { LocalLibraryClient } from '../../ui/library/local_library_client';
import { launchBrowser } from '../support/browser';
import { bundleEntry, openHarnessPage, type HarnessPage } from '../support/harness';
import { startServeMode, tempDir, type RunningHost } from '../support/host';
import { haveRadioTestHost, radioTestHostBinary, startFakeStation, startRadioTestHost } from '../support/radio';
import type { AudioProbe, ProbeState } from './fixtures/audio_probe';

const ENTRY = 'tests/e2e/fixtures/audio_probe.ts';

let dir: string;
let host: RunningHost;
let browser: Browser;
let probeScript: string;
let localBase: string;
let songId: string;

const ffmpeg = (...args: string[]) => execFileSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', ...args]);
const sine = (seconds: number) => ['-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}:sample_rate=44100`];

const probe = (page: HarnessPage) => ({
  state: () => page.evaluate(() => (window as unknown as { audioProbe: AudioProbe }).audioProbe.state()),
  playLocalSong: (id: string) =>
    page.evaluate((i) => (window as unknown as { audioProbe: AudioProbe }).audioProbe.playLocalSong(i), id),
  playStation: (url: string, base: string) =>
    page.evaluate(([u, b]) => (window as unknown as { audioProbe: AudioProbe }).audioProbe.playStation(u, b), [url, base]),
});

beforeAll(async () => {
  dir = tempDir('vx-harness-');
  const album = path.join(dir, 'music', 'Probe Artist', 'Probe Album');
  mkdirSync(album, { recursive: true });
  ffmpeg(...sine(3), '-c:a', 'libmp3lame', '-b:a', '64k', '-ac', '1',
    '-metadata', 'title=Tone', '-metadata', 'artist=Probe Artist', '-metadata', 'album=Probe Album', '-metadata', 'track=1',
    path.join(album, '01 - Tone.mp3'));

  [host, browser, probeScript] = await Promise.all([startServeMode(), launchBrowser(), bundleEntry(ENTRY)]);
  localBase = /local library server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())![1];
  const local = new LocalLibraryClient({ pageBase: () => localBase });
  await local.scan(path.join(dir, 'music'));
  songId = await vi.waitFor(
    async () => {
      const song = (await local.getLibrary()).songs.find((s) => s.title === 'Tone');
      if (!song) throw new Error('not scanned yet');
      return song.id;
    },
    { timeout: 30_000, interval: 100 },
  );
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
    const mp3 = path.join(dir, 'station.mp3');
    ffmpeg(...sine(12), '-c:a', 'libmp3lame', '-b:a', '64k', '-ac', '1', '-write_xing', '0', '-id3v2_version', '0', mp3);
    const audio = readFileSync(mp3);
    const bytesPerSecond = 64_000 / 8;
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
