// The real kiosk window under Xvfb: the host's own --check verifies the web view.
import { afterAll, describe, expect, it } from 'vitest';
import { rmSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { hostBinary, NO_UPDATE_FEED, tempDir } from '../support/host';

type Run = { code: number | null; stdout: string; stderr: string };

// A small window manager honours full screen and keep-above; without one the window keeps
// the size it asks for.
const WITH_WM =
  'matchbox-window-manager -use_titlebar no >/dev/null 2>&1 & sleep 1; exec "$0" "$@"';
const WITHOUT_WM = 'exec "$0" "$@"';

function check(opts: { args?: string[]; env?: Record<string, string>; dataDir?: string; wm?: boolean }): Promise<Run> {
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    VELLUMOX_DATA_DIR: opts.dataDir ?? freshDir(),
    VELLUMOX_UPDATE_URL: NO_UPDATE_FEED,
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
  it('runs the UI, the bridge, a local sign-in that plays a song to its end and every audio format, and keeps local storage across runs', async () => {
    const dataDir = freshDir();
    const first = await check({ dataDir });
    expect(first.stdout).toContain('check passed');
    expect(first.code).toBe(0);
    for (const what of ['bootstrap', 'local library', 'content policy', 'command bridge', 'kiosk shell', 'player', 'link opener',
      'audio mp3', 'audio flac', 'audio ogg', 'audio m4a', 'live spectrum', 'guest link']) {
      expect(line(first.stdout, what), what).toMatch(/ ok /);
    }
    expect(line(first.stdout, 'audio m4a')).toContain('played to the end');
    // Signed in to a folder, scanned, and a song from the album list played through the player.
    expect(line(first.stdout, 'player')).toContain('played to its end');
    expect(line(first.stdout, 'live spectrum')).toContain('analyser reads levels');
    expect(line(first.stdout, 'local storage')).toContain('first run here');
    expect(first.stderr).not.toContain('post-map fullscreen state');

    const second = await check({ dataDir });
    expect(second.code).toBe(0);
    expect(line(second.stdout, 'local storage')).toContain('kept across runs');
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
