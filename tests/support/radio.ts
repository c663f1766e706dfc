// Internet radio for browser suites, all on loopback: fake stations, and the test-only
// host (vx_radio_test_host) whose real radio proxy is told that the station names are
// public hosts living at the fake stations' ports.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';
import { repoRoot } from './host';

/** Where the tests build (scripts/build tests) puts it; VX_RADIO_TEST_HOST overrides. */
export const radioTestHostBinary = process.env.VX_RADIO_TEST_HOST ?? path.join(repoRoot, 'build-asan', 'vx_radio_test_host');

export const haveRadioTestHost = (): boolean => existsSync(radioTestHostBinary);

export type RadioTestHost = { base: string; stderr: () => string; stop: () => Promise<void> };

/** Starts the proxy host with each station name (e.g. "radio.example.com") mapped to its port. */
export async function startRadioTestHost(stations: Record<string, number>): Promise<RadioTestHost> {
  const args = Object.entries(stations).flatMap(([name, port]) => ['--map', `${name}=${port}`]);
  // Its standard input stays open while this process lives: the host ends when it closes.
  const proc = spawn(radioTestHostBinary, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stdout!.setEncoding('utf8');
  proc.stderr!.setEncoding('utf8');
  proc.stderr!.on('data', (d: string) => (err += d));
  const base = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`radio test host did not start:\n${err}`)), 15_000);
    proc.stdout!.on('data', (d: string) => {
      out += d;
      const m = /^radio test host on (http:\/\/127\.0\.0\.1:\d+)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`radio test host exited with ${code}:\n${err}`));
    });
  });
  return {
    base,
    stderr: () => err,
    stop: async () => {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      const exited = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await exited;
    },
  };
}

export type FakeStation = {
  port: number;
  /** Connections accepted so far. */
  connections: () => number;
  close: () => Promise<void>;
};

/**
 * A station on loopback streaming `audio` the way stream servers do (no length, a body
 * that never ends by itself), `chunk` bytes every `everyMs`. The first
 * connection is cut after `dropAfter` bytes; later ones carry on from there and loop the
 * audio until the listener leaves.
 */
export async function startFakeStation(
  audio: Buffer,
  opts: { dropAfter: number; chunk: number; everyMs: number; type?: string },
): Promise<FakeStation> {
  let connections = 0;
  const server = http.createServer((req, res) => {
    const index = connections++;
    res.writeHead(200, { 'Content-Type': opts.type ?? 'audio/mpeg', 'Cache-Control': 'no-cache' });
    let offset = index === 0 ? 0 : opts.dropAfter;
    const timer = setInterval(() => {
      if (index === 0 && offset >= opts.dropAfter) {
        clearInterval(timer);
        res.socket?.destroy();
        return;
      }
      const end = index === 0 ? Math.min(offset + opts.chunk, opts.dropAfter) : offset + opts.chunk;
      const piece = Buffer.alloc(end - offset);
      for (let i = 0; i < piece.length; i++) piece[i] = audio[(offset + i) % audio.length];
      offset = end;
      res.write(piece);
    }, opts.everyMs);
    req.socket.on('close', () => clearInterval(timer));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: (server.address() as AddressInfo).port,
    connections: () => connections,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
