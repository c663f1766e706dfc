// Guests from elsewhere on the network, for the suites that need outside clients: each is
// a network namespace joined to this one by a veth pair, so its address is not loopback.
// Needs root and iproute2; `available` says why not otherwise.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import path from 'node:path';
import { repoRoot, startServeMode, tempDir, type RunningHost } from './host';

let made = 0;

export class GuestNet {
  readonly ns: string;
  readonly hostAddress: string;
  readonly guestAddress: string;
  readonly why: string = '';
  private readonly veth: string;

  constructor() {
    const n = made++;
    const id = `${process.pid % 100000}x${n}`;
    this.ns = `vxe${id}`;
    this.veth = `vxv${id}`;
    const block = ((process.pid % 60) * 4 + n) * 4;
    const net = `10.214.${Math.floor(block / 256)}.`;
    this.hostAddress = `${net}${(block % 256) + 1}`;
    this.guestAddress = `${net}${(block % 256) + 2}`;
    if (process.getuid?.() !== 0) {
      this.why = 'guests in a network namespace need root';
      return;
    }
    const peer = `vxq${id}`;
    try {
      const ip = (...args: string[]) => execFileSync('ip', args, { stdio: 'pipe' });
      ip('netns', 'add', this.ns);
      ip('link', 'add', this.veth, 'type', 'veth', 'peer', 'name', peer);
      ip('link', 'set', peer, 'netns', this.ns);
      ip('addr', 'add', `${this.hostAddress}/30`, 'dev', this.veth);
      ip('link', 'set', this.veth, 'up');
      ip('-n', this.ns, 'addr', 'add', `${this.guestAddress}/30`, 'dev', peer);
      ip('-n', this.ns, 'link', 'set', peer, 'up');
      ip('-n', this.ns, 'link', 'set', 'lo', 'up');
    } catch (e) {
      this.why = `could not make a network namespace: ${(e as Error).message}`;
    }
  }

  get available(): boolean {
    return this.why === '';
  }

  /** Runs a program inside the namespace. */
  spawn(program: string, args: string[]): ChildProcess {
    return spawn('ip', ['netns', 'exec', this.ns, program, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  }

  /** Runs a program inside the namespace to its end; its standard output. */
  run(program: string, args: string[]): string {
    return execFileSync('ip', ['netns', 'exec', this.ns, program, ...args], { encoding: 'utf8', timeout: 30_000 });
  }

  close(): void {
    try {
      execFileSync('ip', ['link', 'del', this.veth], { stdio: 'ignore' });
    } catch {
      // already gone with the namespace
    }
    try {
      execFileSync('ip', ['netns', 'del', this.ns], { stdio: 'ignore' });
    } catch {
      // never made
    }
  }
}

export type FloodTarget = { host: RunningHost; local: string; queuePort: number; songId: string };

/**
 * The real host in serve mode at the usual 1,024-descriptor limit, with the generated
 * library scanned: the target of the flood suites and benchmark.
 */
export async function startFloodTarget(): Promise<FloodTarget> {
  const music = path.join(tempDir('vx-flood-'), 'music');
  execFileSync(path.join(repoRoot, 'scripts', 'make-corpus'), [music]);
  const host = await startServeMode({ wrap: ['prlimit', '--nofile=1024:1024'] });
  const baseOf = (what: string) => new RegExp(`${what} on (http://127\\.0\\.0\\.1:\\d+)`).exec(host.stderr())?.[1] ?? '';
  const local = baseOf('local library server');
  const queuePort = Number(new URL(baseOf('guest queue server')).port);
  await fetch(`${local}/scan`, { method: 'POST', body: JSON.stringify({ path: music }) });
  for (let i = 0; i < 300; i++) {
    const lib = await (await fetch(`${local}/library`)).json();
    if (!lib.scanning) return { host, local, queuePort, songId: lib.songs.find((s: { suffix: string }) => s.suffix === 'mp3').id };
    await new Promise((r) => setTimeout(r, 100));
  }
  await host.stop();
  throw new Error('the library scan did not end');
}
