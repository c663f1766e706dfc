// The guest queue server flooded by one guest address, as on a venue's open Wi-Fi, with
// the real host in serve mode at the usual 1,024-descriptor limit: for each attack, the
// kiosk's polling latency against idle, the library server's and a second guest's
// success, and the host's peak threads and memory.
import { afterAll, beforeAll, it } from 'vitest';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { GuestNet, startFloodTarget } from '../../tests/support/guest_net';
import { repoRoot, type RunningHost } from '../../tests/support/host';

const SECONDS = Number(process.env.VX_FLOOD_SECONDS) || 30;
const ATTACKS = ['head', 'slow-body', 'unread', 'partial-next'];
const attacker = path.join(repoRoot, 'tests', 'e2e', 'fixtures', 'flood.mjs');

const attackerNet = new GuestNet();
const otherGuest = new GuestNet();
let host: RunningHost | undefined;
let local = '';
let queuePort = 0;
let songId = '';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const status = (key: string) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(readFileSync(`/proc/${host!.proc.pid}/status`, 'utf8'))?.[1]);
const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};

beforeAll(async () => {
  if (!attackerNet.available || !otherGuest.available) return;
  ({ host, local, queuePort, songId } = await startFloodTarget());
}, 120_000);

afterAll(async () => {
  await host?.stop();
  attackerNet.close();
  otherGuest.close();
});

type Phase = { kiosk: number[]; kioskFailed: number; library: [number, number]; guest: [number, number]; threads: number; rssMb: number };

/** Probes everything for `seconds` while whatever runs runs. */
async function measure(seconds: number): Promise<Phase> {
  const until = Date.now() + seconds * 1000;
  const phase: Phase = { kiosk: [], kioskFailed: 0, library: [0, 0], guest: [0, 0], threads: 0, rssMb: 0 };
  // The second guest polls from its own namespace, as a phone would, once every 200 ms.
  const guestScript = `
    const until = Date.now() + ${seconds * 1000}; let ok = 0, all = 0;
    (async () => { while (Date.now() < until) { all++;
      try { const r = await fetch(process.argv[1], { signal: AbortSignal.timeout(3000) }); await r.text(); if (r.status === 200) ok++; } catch {}
      await new Promise((r) => setTimeout(r, 200)); }
      console.log(ok, all); })();`;
  const guest = spawn('ip', ['netns', 'exec', otherGuest.ns, 'node', '-e', guestScript, `http://${otherGuest.hostAddress}:${queuePort}/api/queue`], { stdio: ['ignore', 'pipe', 'inherit'] });
  let guestOut = '';
  guest.stdout!.on('data', (d) => (guestOut += d));
  const guestDone = new Promise((r) => guest.once('exit', r));

  const kiosk = (async () => {
    // The kiosk's own poll of the guest lists, over loopback, every 50 ms.
    while (Date.now() < until) {
      const t0 = performance.now();
      try {
        const r = await fetch(`http://127.0.0.1:${queuePort}/api/pending`, { signal: AbortSignal.timeout(5000) });
        await r.text();
        if (r.status === 200) phase.kiosk.push(performance.now() - t0);
        else phase.kioskFailed++;
      } catch {
        phase.kioskFailed++;
      }
      await sleep(50);
    }
  })();
  const library = (async () => {
    while (Date.now() < until) {
      for (const [url, init, want] of [
        [`${local}/ping`, {}, 200],
        [`${local}/stream?id=${songId}`, { headers: { Range: 'bytes=0-65535' } }, 206],
      ] as const) {
        phase.library[1]++;
        try {
          const r = await fetch(url, { ...init, signal: AbortSignal.timeout(5000) });
          await r.arrayBuffer();
          if (r.status === want) phase.library[0]++;
        } catch {
          // counted as a failure
        }
      }
      await sleep(200);
    }
  })();
  const sampler = (async () => {
    while (Date.now() < until) {
      phase.threads = Math.max(phase.threads, status('Threads'));
      phase.rssMb = Math.max(phase.rssMb, status('VmRSS') / 1024);
      await sleep(200);
    }
  })();
  await Promise.all([kiosk, library, sampler, guestDone]);
  const [ok, all] = guestOut.trim().split(/\s+/).map(Number);
  phase.guest = [ok || 0, all || 0];
  return phase;
}

it('the host under one attacking guest address', async () => {
  if (!host) {
    console.log(`\nflood: skipped (${attackerNet.why || otherGuest.why})`);
    return;
  }
  const idle = await measure(10);
  const rows: [string, Phase][] = [['idle', idle]];
  for (const mode of ATTACKS) {
    const attack = attackerNet.spawn('node', [attacker, mode, attackerNet.hostAddress, String(queuePort), String(SECONDS + 2)]);
    const ended = new Promise((r) => attack.once('exit', r));
    await sleep(2000);
    rows.push([mode, await measure(SECONDS - 2)]);
    await ended;
  }
  const idleP99 = pct(idle.kiosk, 99);
  const rate = ([ok, all]: [number, number]) => (all ? (100 * ok) / all : NaN);
  const line = (cells: (string | number)[]) => `| ${cells.map(String).join(' | ')} |`;
  const out = [
    '',
    `Flood: one guest address against build/vellumox --serve at 1,024 descriptors, ${SECONDS} s per attack`,
    '',
    line(['attack', 'kiosk p99 ms', 'vs idle', 'kiosk failed', 'library ok %', 'second guest ok %', 'peak threads', 'peak RSS MB']),
    line(['---', '---', '---', '---', '---', '---', '---', '---']),
    ...rows.map(([name, p]) =>
      line([
        name,
        pct(p.kiosk, 99).toFixed(1),
        (pct(p.kiosk, 99) / idleP99).toFixed(2) + 'x',
        p.kioskFailed,
        rate(p.library).toFixed(1),
        rate(p.guest).toFixed(1),
        p.threads,
        p.rssMb.toFixed(0),
      ]),
    ),
    '',
    `targets: kiosk p99 <= 3x idle, library 100 %, second guest 100 %: ${
      rows.every(([, p]) => pct(p.kiosk, 99) <= 3 * idleP99 && p.kioskFailed === 0 && rate(p.library) === 100 && rate(p.guest) === 100)
        ? 'met'
        : 'NOT met'
    }`,
  ];
  console.log(out.join('\n'));
});
