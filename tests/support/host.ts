// Starts the real host for end-to-end tests.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const repoRoot = path.resolve(import.meta.dirname, '../..');
export const hostBinary = process.env.VX_BIN ?? path.join(repoRoot, 'build', 'vellumox');

/** The UI asks for the update status at start; tests keep that on loopback (a closed port). */
export const NO_UPDATE_FEED = 'http://127.0.0.1:9/updates/latest.json';

export function tempDir(prefix = 'vx-e2e-'): string {
  return mkdtempSync(path.join(tmpdir(), prefix));
}

export type RunningHost = {
  origin: string;
  dataDir: string;
  proc: ChildProcess;
  stderr: () => string;
  stop: () => Promise<void>;
};

/** Starts the host in serve mode on a free loopback port and waits for its address. */
export async function startServeMode(
  opts: {
    dataDir?: string;
    env?: Record<string, string>;
    /** a program that runs the host, e.g. prlimit */
    wrap?: string[];
    /** Pick up the night after a restart (off by default: most suites sign in each time). */
    resume?: boolean;
  } = {},
): Promise<RunningHost> {
  const ownDir = !opts.dataDir;
  const dataDir = opts.dataDir ?? tempDir();
  const [program, ...args] = [...(opts.wrap ?? []), hostBinary, '--serve'];
  const proc = spawn(program, args, {
    env: {
      ...process.env,
      VELLUMOX_DATA_DIR: dataDir,
      VELLUMOX_SERVE_PORT: '0',
      VELLUMOX_UPDATE_URL: NO_UPDATE_FEED,
      VELLUMOX_RESUME: opts.resume ? '1' : '0',
      ...opts.env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  proc.stderr!.setEncoding('utf8');
  proc.stderr!.on('data', (d: string) => (err += d));
  proc.stdout!.resume();

  const origin = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`serve mode did not start:\n${err}`)), 15_000);
    const onData = () => {
      const m = /serve mode: open the kiosk UI at (http:\/\/127\.0\.0\.1:\d+)\//.exec(err);
      if (m) {
        clearTimeout(timer);
        proc.stderr!.off('data', onData);
        resolve(m[1]);
      }
    };
    proc.stderr!.on('data', onData);
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`host exited with ${code}:\n${err}`));
    });
  });

  return {
    origin,
    dataDir,
    proc,
    stderr: () => err,
    stop: async () => {
      if (proc.exitCode === null) {
        const exited = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await exited;
      }
      if (ownDir) rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
