// The real kiosk window under Xvfb: the host's own --check verifies the web view.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readdirSync, rmSync } from 'node:fs';
import { spawn, spawnSync } from 'node:child_process';
import { GuestNet } from '../support/guest_net';
import { hostBinary, NO_UPDATE_FEED, tempDir } from '../support/host';
import { startSoundServer, WITH_WM, WITHOUT_WM, type SoundServer } from '../support/window';

type Run = { code: number | null; stdout: string; stderr: string };

// A sound server whose one output is silent: a sound device as far as the web view knows.
let sound: SoundServer | undefined;
// Every sink that reaches a real device, ranked out: GStreamer is left with nowhere to play.
const NO_SOUND_DEVICE = {
  PULSE_SERVER: 'unix:/nonexistent/vx-pulse',
  GST_PLUGIN_FEATURE_RANK: 'pulsesink:NONE,alsasink:NONE,openalsink:NONE,pipewiresink:NONE,jackaudiosink:NONE,osssink:NONE,oss4sink:NONE',
};

beforeAll(async () => {
  sound = await startSoundServer(freshDir());
});
afterAll(() => sound?.stop());

function check(opts: { args?: string[]; env?: Record<string, string>; dataDir?: string; wm?: boolean }): Promise<Run> {
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    VELLUMOX_DATA_DIR: opts.dataDir ?? freshDir(),
    VELLUMOX_UPDATE_URL: NO_UPDATE_FEED,
    PULSE_SERVER: sound!.server,
    ...opts.env,
  };
  for (const k of ['VELLUMOX_KIOSK', 'VELLUMOX_FULLSCREEN', 'VELLUMOX_WIDTH', 'VELLUMOX_HEIGHT']) {
    if (!opts.env || !(k in opts.env)) delete env[k];
  }
  const proc = spawn(
    'xvfb-run',
    ['-a', '-s', '-screen 0 1600x1000x24', 'sh', '-c', opts.wm === false ? WITHOUT_WM : WITH_WM,
      hostBinary, '--check', ...(opts.args ?? [])],
    { env, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => (stdout += d));
  proc.stderr.on('data', (d) => (stderr += d));
  return new Promise((resolve) => proc.on('close', (code) => resolve({ code, stdout, stderr })));
}

const made: string[] = [];
const freshDir = () => {
  const dir = tempDir('vx-window-');
  made.push(dir);
  return dir;
};
afterAll(() => made.forEach((d) => rmSync(d, { recursive: true, force: true })));

const line = (out: string, what: string) => out.split('\n').find((l) => l.trimStart().startsWith(what)) ?? '';

describe('window check', () => {
  it('runs the UI, the bridge, a local sign-in that plays a song to its end, every audio format and the sound device, leaving the data folder as it was', async () => {
    const dataDir = freshDir();
    // A network interface appears while the check runs, as a kiosk's Wi-Fi may.
    const running = check({ dataDir });
    let net: GuestNet | undefined;
    const joining = setTimeout(() => (net = new GuestNet()), 3000);
    const first = await running;
    clearTimeout(joining);
    net?.close();
    expect(first.stdout).toContain('check passed');
    expect(first.code).toBe(0);
    for (const what of ['first frames', 'bootstrap', 'local library', 'content policy', 'command bridge', 'local storage', 'data folder', 'kiosk shell',
      'player', 'link opener', 'audio mp3', 'audio flac', 'audio ogg', 'audio m4a', 'audio output', 'live spectrum', 'guest link']) {
      expect(line(first.stdout, what), what).toMatch(/ ok /);
    }
    expect(line(first.stdout, 'audio m4a')).toContain('played to the end');
    expect(line(first.stdout, 'audio output')).toContain('plays through pulsesink');
    // Signed in to a folder, scanned, and a song from the album list played through the player.
    expect(line(first.stdout, 'player')).toContain('played to its end');
    expect(line(first.stdout, 'live spectrum')).toContain('analyser reads levels');
    expect(first.stderr).not.toContain('post-map fullscreen state');
    // The check played, scanned and stored in a folder of its own.
    expect(readdirSync(dataDir)).toEqual([]);

    // With no sound device the songs would play to nobody: the check says so and fails.
    const silent = await check({ dataDir, env: NO_SOUND_DEVICE });
    expect(silent.code).toBe(1);
    expect(silent.stdout).toContain('check FAILED');
    expect(line(silent.stdout, 'audio output')).toMatch(/FAILED\s+no sound device found/);
    expect(line(silent.stdout, 'bootstrap')).toMatch(/ ok /);
    expect(readdirSync(dataDir)).toEqual([]);
  });

  it('refuses kiosk and full-screen mode without a display, with one line and a failing status', () => {
    const env: NodeJS.ProcessEnv = { ...process.env, VELLUMOX_DATA_DIR: freshDir(), VELLUMOX_UPDATE_URL: NO_UPDATE_FEED };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    for (const [args, extra] of [[['--kiosk'], {}], [['--fullscreen'], {}], [[], { VELLUMOX_KIOSK: '1' }]] as const) {
      const run = spawnSync(hostBinary, [...args], { env: { ...env, ...extra }, encoding: 'utf8', timeout: 20_000 });
      expect(run.status, JSON.stringify(args)).toBe(101);
      expect(run.stderr.trim().split('\n').filter((l) => l.includes('error while running Vellumox'))).toEqual([
        '[vellumox] error while running Vellumox: kiosk and full-screen mode need a display, and none was found',
      ]);
    }
  });

  it('kiosk mode ends full screen and always on top', async () => {
    const run = await check({ args: ['--kiosk'], env: { VELLUMOX_KIOSK: '0' } });
    expect(run.code).toBe(0);
    expect(line(run.stdout, 'window')).toMatch(/ok\s+full screen, always on top/);
    expect(run.stderr).toContain('[vellumox] post-map fullscreen state: Ok(true)\n');
  });

  it('the fullscreen flag alone gives full screen without always on top', async () => {
    const run = await check({ env: { VELLUMOX_FULLSCREEN: ' Yes ' } });
    expect(run.code).toBe(0);
    expect(line(run.stdout, 'window')).toMatch(/ok\s+full screen, not always on top/);
    expect(run.stderr).toContain('[vellumox] post-map fullscreen state: Ok(true)\n');
  });

  it('applies valid size variables and ignores invalid ones', async () => {
    const cases: [Record<string, string>, string][] = [
      [{ VELLUMOX_WIDTH: '+1024', VELLUMOX_HEIGHT: '700' }, '1024x700'],
      [{ VELLUMOX_WIDTH: '1024px', VELLUMOX_HEIGHT: ' 700' }, '1280x800'],
    ];
    for (const [env, size] of cases) {
      const run = await check({ env, wm: false });
      expect(run.code, JSON.stringify(env)).toBe(0);
      expect(line(run.stdout, 'window'), JSON.stringify(env)).toContain(`${size}, windowed`);
    }
  });
});
