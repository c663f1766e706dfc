// The real kiosk window under Xvfb: a small window manager, a private sound server, input
// through XTest (what an X11 touchscreen that acts as a mouse sends) and screenshots of the
// whole screen.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { hostBinary, tempDir } from './host';

const run = promisify(execFile);

/** Starts matchbox, which honours full screen and keep-above, then runs the program given. */
export const WITH_WM = 'matchbox-window-manager -use_titlebar no >/dev/null 2>&1 & sleep 1; exec "$0" "$@"';
/** Without a window manager the window keeps the size it asks for. */
export const WITHOUT_WM = 'exec "$0" "$@"';

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

export type SoundServer = {
  /** For PULSE_SERVER. */
  server: string;
  /** Whether each stream playing into the server is running (not corked). */
  streams: () => Promise<{ running: boolean }[]>;
  stop: () => void;
};

/** A PulseAudio of our own whose one output is silent: a sound device as far as the web view knows. */
export async function startSoundServer(dir: string): Promise<SoundServer> {
  const socket = path.join(dir, 'pulse.sock');
  const proc = spawn(
    'pulseaudio',
    ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--disallow-exit', '--disable-shm',
      '-L', 'module-null-sink sink_name=venue', '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`],
    { env: { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir }, stdio: 'ignore' },
  );
  for (let i = 0; i < 100 && !existsSync(socket); i++) await pause(100);
  if (!existsSync(socket)) {
    proc.kill();
    throw new Error('the test sound server did not start');
  }
  const server = `unix:${socket}`;
  return {
    server,
    streams: async () => {
      const { stdout } = await run('pactl', ['list', 'sink-inputs'], { env: { ...process.env, PULSE_SERVER: server, HOME: dir } });
      return [...stdout.matchAll(/^\s*Corked: (yes|no)$/gm)].map((m) => ({ running: m[1] === 'no' }));
    },
    stop: () => proc.kill(),
  };
}

export type Box = { x: number; y: number; width: number; height: number };

export type KioskWindow = {
  /** The host's standard error so far. */
  stderr: () => string;
  /** A press and release at one point, as a finger's tap on a touchscreen that acts as a mouse. */
  tap: (x: number, y: number) => Promise<void>;
  /** Presses at a point and keeps the finger down until `until` resolves, then lifts it. */
  hold: (x: number, y: number, until: () => Promise<void>) => Promise<void>;
  /** Key presses by X keysym name ("F12", "Escape"). */
  key: (...names: string[]) => Promise<void>;
  /** Types text on a physical keyboard. */
  type: (text: string) => Promise<void>;
  /** The whole screen as a PNG file. */
  screenshot: (file: string) => Promise<void>;
  stop: () => Promise<void>;
};

/**
 * Starts the host's window under `xvfb-run` with matchbox on a screen of the given size, and
 * waits until the window manager has mapped it full screen or the host has said it is up.
 */
export async function openWindow(opts: { screen: { width: number; height: number }; env: NodeJS.ProcessEnv; args?: string[] }): Promise<KioskWindow> {
  const dir = tempDir('vx-x11-');
  const auth = path.join(dir, 'xauth');
  const displayFile = path.join(dir, 'display');
  const pidFile = path.join(dir, 'host.pid');
  const proc: ChildProcess = spawn(
    'xvfb-run',
    ['-a', '-f', auth, '-s', `-screen 0 ${opts.screen.width}x${opts.screen.height}x24`,
      'sh', '-c', `echo "$DISPLAY" > "$VX_DISPLAY_FILE"; echo $$ > "$VX_HOST_PID_FILE"; ${WITH_WM}`, hostBinary, ...(opts.args ?? [])],
    // Its own process group, so that a host that will not stop can be taken down with the X
    // server and window manager.
    { env: { ...opts.env, VX_DISPLAY_FILE: displayFile, VX_HOST_PID_FILE: pidFile }, stdio: ['ignore', 'pipe', 'pipe'], detached: true },
  );
  let err = '';
  proc.stderr!.setEncoding('utf8');
  proc.stderr!.on('data', (d: string) => (err += d));
  proc.stdout!.resume();
  const closed = new Promise<void>((r) => proc.once('close', () => r()));

  for (let i = 0; i < 300 && !/\[vellumox\] post-map fullscreen state/.test(err) && proc.exitCode === null; i++) await pause(100);
  if (!existsSync(displayFile) || proc.exitCode !== null) throw new Error(`the window did not open:\n${err}`);
  const x = { ...process.env, DISPLAY: readFileSync(displayFile, 'utf8').trim(), XAUTHORITY: auth };
  const xdotool = (...args: string[]) => run('xdotool', args, { env: x }).then(() => undefined);

  return {
    stderr: () => err,
    tap: (px, py) => xdotool('mousemove', String(Math.round(px)), String(Math.round(py)), 'sleep', '0.05', 'mousedown', '1', 'sleep', '0.08', 'mouseup', '1'),
    hold: async (px, py, until) => {
      await xdotool('mousemove', String(Math.round(px)), String(Math.round(py)), 'sleep', '0.05', 'mousedown', '1');
      try {
        await until();
      } finally {
        await xdotool('mouseup', '1');
      }
    },
    key: (...names) => xdotool('key', '--delay', '120', ...names),
    type: (text) => xdotool('type', '--delay', '40', text),
    screenshot: (file) => run('import', ['-window', 'root', file], { env: x }).then(() => undefined),
    stop: async () => {
      const signal = (pid: number) => {
        try {
          process.kill(pid, 'SIGTERM');
        } catch {
          // Already gone.
        }
      };
      // The host first, so that xvfb-run ends its X server itself; the whole group if not.
      if (proc.exitCode === null && proc.signalCode === null) {
        if (existsSync(pidFile)) signal(Number(readFileSync(pidFile, 'utf8')));
        const ended = await Promise.race([closed.then(() => true), pause(10_000).then(() => false)]);
        if (!ended) signal(-proc.pid!);
      }
      await closed;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * A picture's grey levels, row by row, optionally of one box of it; by default at a quarter of
 * its size, where a glyph drawn by another engine's font barely counts while a changed screen does.
 */
export async function greys(file: string, box?: Box, scale = 0.25): Promise<Uint8Array> {
  const crop = box ? ['-crop', `${Math.round(box.width)}x${Math.round(box.height)}+${Math.round(box.x)}+${Math.round(box.y)}`, '+repage'] : [];
  const { stdout } = await run('convert', [file, ...crop, '-resize', `${scale * 100}%`, '-colorspace', 'Gray', '-depth', '8', 'gray:-'], {
    encoding: 'buffer',
    maxBuffer: 64 * 1024 * 1024,
  });
  return new Uint8Array(stdout);
}

/** The mean difference of two pictures' grey levels, 0 (same) to 255. */
export function distance(a: Uint8Array, b: Uint8Array): number {
  if (a.length !== b.length) return 255;
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i]);
  return sum / a.length;
}
