// The host under one hostile guest address, as on a venue's open Wi-Fi: the real host in
// serve mode at the usual 1,024-descriptor limit, the attacker in a network namespace.
// While each attack runs, the kiosk's own requests, the library server and a second guest
// are still served, threads stay bounded and nothing runs out of descriptors.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { ChildProcess } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { GuestNet, startFloodTarget } from '../support/guest_net';
import { repoRoot, type RunningHost } from '../support/host';

const ATTACK_SECONDS = 14;
const attacker = path.join(repoRoot, 'tests', 'e2e', 'fixtures', 'flood.mjs');

let host: RunningHost | undefined;
// Made on loading, so a machine without them skips the suite with the reason.
const attackerNet = new GuestNet();
const otherGuest = new GuestNet();
const netsWhy = attackerNet.why || otherGuest.why;
let local = '';
let queuePort = 0;
let songId = '';

const threads = () => Number(/^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${host!.proc.pid}/status`, 'utf8'))?.[1]);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

beforeAll(async () => {
  if (!attackerNet.available || !otherGuest.available) return;
  ({ host, local, queuePort, songId } = await startFloodTarget());
}, 120_000);

afterAll(async () => {
  await host?.stop();
  attackerNet?.close();
  otherGuest?.close();
});

/** Every service the kiosk and other guests need, once; the failures, as text. */
async function probe(): Promise<string[]> {
  const failures: string[] = [];
  const check = async (what: string, run: () => Promise<string | null>) => {
    try {
      const problem = await run();
      if (problem) failures.push(`${what}: ${problem}`);
    } catch (e) {
      failures.push(`${what}: ${(e as Error).message}`);
    }
  };
  const answer = async (url: string, init: RequestInit = {}) => {
    const res = await fetch(url, { ...init, signal: AbortSignal.timeout(3000) });
    return { status: res.status, body: await res.text() };
  };
  await check('kiosk /api/pending', async () => {
    const r = await answer(`http://127.0.0.1:${queuePort}/api/pending`);
    return r.status === 200 && r.body.includes('"songs"') ? null : `${r.status} ${r.body}`;
  });
  await check('library /ping', async () => {
    const r = await answer(`${local}/ping`);
    return r.status === 200 && !r.body.includes('error') ? null : `${r.status} ${r.body}`;
  });
  await check('library ranged /stream', async () => {
    const r = await answer(`${local}/stream?id=${songId}`, { headers: { Range: 'bytes=0-99' } });
    return r.status === 206 ? null : `${r.status} ${r.body.slice(0, 200)}`;
  });
  await check('a second guest', async () => {
    const script = `fetch(process.argv[1], { signal: AbortSignal.timeout(3000) }).then(async (r) => console.log(r.status, await r.text()), (e) => console.log(0, e.message))`;
    const out = otherGuest.run('node', ['-e', script, `http://${otherGuest.hostAddress}:${queuePort}/api/queue`]).trim();
    return out.startsWith('200 ') ? null : out;
  });
  return failures;
}

describe.skipIf(netsWhy !== '')(`one guest address attacking the guest queue server${netsWhy ? ` (skipped: ${netsWhy})` : ''}`, () => {
  it.each(['head', 'slow-body', 'unread', 'partial-next'])(
    '%s: the kiosk, the library and other guests are still served',
    async (mode) => {
      const attack: ChildProcess = attackerNet.spawn('node', [attacker, mode, attackerNet.hostAddress, String(queuePort), String(ATTACK_SECONDS)]);
      let report = '';
      attack.stdout!.on('data', (d) => (report += d));
      const ended = new Promise((r) => attack.once('exit', r));
      try {
        await sleep(4000);
        let peak = 0;
        const failures: string[] = [];
        for (let i = 0; i < 4; i++) {
          failures.push(...(await probe()));
          peak = Math.max(peak, threads());
          await sleep(1000);
        }
        expect(failures).toEqual([]);
        // An address's share of the guest permits, the kiosk's probes and the servers' own
        // threads; one thread per attacking connection would be hundreds.
        expect(peak).toBeLessThan(100);
      } finally {
        await ended;
      }
      const counts = JSON.parse(report.trim().split('\n').at(-1) || '{}');
      expect(counts.opened, `attacker report: ${report}`).toBeGreaterThan(0);
      expect(host!.stderr()).not.toMatch(/Too many open files/);
    },
    60_000,
  );
});
