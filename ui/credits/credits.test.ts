import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { STORAGE_KEYS, defaultFeatures, readFeatures, saveFeatures, type Features } from '../foundation/settings';
import { CreditSystem, SAVE_RECHECK_MS } from './credit_system';

const setFeatures = (patch: Partial<Features>) => saveFeatures({ ...defaultFeatures(), ...patch });
const storedLedger = () => JSON.parse(localStorage.getItem(STORAGE_KEYS.credits) ?? 'null');

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
function installHost(answer: Invoke) {
  const invoke = vi.fn(answer);
  window.__VX_BRIDGE__ = { invoke };
  return invoke;
}

const deferred = <T,>() => {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
};

let stops: Array<() => void> = [];
function started(system = new CreditSystem()) {
  stops.push(system.start(window));
  return system;
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  stops.forEach((stop) => stop());
  stops = [];
  delete window.__VX_BRIDGE__;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('outside the host', () => {
  it.each([
    ['absent', null, { coins: 0, bank: 0, songs: 0 }],
    ['invalid JSON', '{coins', { coins: 0, bank: 0, songs: 0 }],
    ['partial', '{"bank":3}', { coins: 0, bank: 3, songs: 0 }],
    ['full', '{"coins":9,"bank":2,"songs":7}', { coins: 9, bank: 2, songs: 7 }],
  ])('loads the %s ledger with integrity', async (_, text, expected) => {
    if (text !== null) localStorage.setItem(STORAGE_KEYS.credits, text);
    const system = new CreditSystem();
    await system.load();
    expect(system.getSnapshot().credits).toEqual({ ...expected, integrity: true });
  });

  it('keeps pulses, spends and resets across a reload', async () => {
    setFeatures({ creditCreditsPerPulse: 4 });
    const first = new CreditSystem();
    first.pulse();
    first.pulse(2);
    first.spend();
    first.recordSong();
    expect(storedLedger()).toEqual({ coins: 6, bank: 5, songs: 1 });
    first.spend(9);
    expect(first.getSnapshot().credits.bank).toBe(0);
    first.pulse(1);

    const reloaded = new CreditSystem();
    await reloaded.load();
    expect(reloaded.getSnapshot().credits).toEqual({ coins: 7, bank: 1, songs: 1, integrity: true });
    reloaded.resetBank();
    expect(storedLedger()).toEqual({ coins: 7, bank: 0, songs: 1 });
  });

  it('ignores amounts the ledger cannot hold', () => {
    const system = new CreditSystem();
    system.pulse(-1);
    system.pulse(Number.NaN);
    system.spend(-3);
    system.pulse(2.9);
    expect(system.getSnapshot().credits).toMatchObject({ coins: 2, bank: 2 });
  });
});

describe('inside the host', () => {
  it('shows each change at once, sends the command and takes only the ledger health from its answer', async () => {
    const answer = deferred<unknown>();
    const invoke = installHost(async (cmd) =>
      cmd === 'credits_get_state' ? { coins: 10, bank: 2, songs: 4, integrity: false } : answer.promise,
    );
    setFeatures({ creditCreditsPerPulse: 3 });
    const system = new CreditSystem();
    await system.load();
    expect(system.getSnapshot().credits).toEqual({ coins: 10, bank: 2, songs: 4, integrity: false });

    system.pulse();
    expect(system.getSnapshot().credits).toMatchObject({ coins: 13, bank: 5 });
    system.spend();
    system.recordSong();
    system.resetBank();
    expect(invoke.mock.calls.slice(1)).toEqual([
      ['credits_add_pulse', { amount: 3 }],
      ['credits_spend', { amount: 1 }],
      ['credits_record_song', {}],
      ['credits_reset_bank', {}],
    ]);
    answer.resolve({ coins: 999, bank: 999, songs: 999, integrity: true });
    await new Promise((r) => setTimeout(r, 0));
    expect(system.getSnapshot().credits).toEqual({ coins: 13, bank: 0, songs: 5, integrity: true });
    expect(system.getSnapshot().unsaved).toBeNull();
    expect(localStorage.getItem(STORAGE_KEYS.credits)).toBeNull();
  });

  // A full disk on the host: the coin counts on the badge at once, the staff see why it is
  // not on disk yet, and the mark goes by itself once the host has written it.
  it('marks changes the host could not save until the host says they are saved', async () => {
    vi.useFakeTimers();
    let disk: 'full' | 'fine' = 'full';
    const state = () => ({ coins: 3, bank: 3, songs: 0, integrity: true, ...(disk === 'full' ? { unsaved: 'disk full' } : {}) });
    const invoke = installHost(async (cmd) => (cmd === 'credits_get_state' ? { coins: 0, bank: 0, songs: 0, integrity: true } : state()));
    const system = started();
    await system.load();
    expect(system.getSnapshot().unsaved).toBeNull();
    system.pulse(3);
    await vi.advanceTimersByTimeAsync(0);
    expect(system.getSnapshot()).toMatchObject({ credits: { coins: 3, bank: 3 }, unsaved: 'disk full' });

    invoke.mockImplementation(async (cmd) => (cmd === 'credits_get_state' ? state() : state()));
    await vi.advanceTimersByTimeAsync(SAVE_RECHECK_MS);
    expect(system.getSnapshot().unsaved).toBe('disk full');
    disk = 'fine';
    await vi.advanceTimersByTimeAsync(SAVE_RECHECK_MS);
    expect(system.getSnapshot().unsaved).toBeNull();
    const asked = invoke.mock.calls.length;
    await vi.advanceTimersByTimeAsync(5 * SAVE_RECHECK_MS);
    expect(invoke.mock.calls.length).toBe(asked);
  });

  it('shows a mark held over from before a reload', async () => {
    installHost(async () => ({ coins: 8, bank: 2, songs: 1, integrity: true, unsaved: 'disk is read-only' }));
    const system = new CreditSystem();
    await system.load();
    expect(system.getSnapshot()).toMatchObject({ credits: { coins: 8, bank: 2, songs: 1, integrity: true }, unsaved: 'disk is read-only' });
    expect(system.getSnapshot().credits).not.toHaveProperty('unsaved');
  });

  it('keeps its own figure when a command fails', async () => {
    installHost(async (cmd) => {
      if (cmd === 'credits_get_state') return { coins: 1, bank: 1, songs: 0, integrity: true };
      throw 'ledger busy';
    });
    const system = new CreditSystem();
    await system.load();
    system.pulse(2);
    await new Promise((r) => setTimeout(r, 0));
    expect(system.getSnapshot().credits).toEqual({ coins: 3, bank: 3, songs: 0, integrity: true });
    expect(localStorage.getItem(STORAGE_KEYS.credits)).toBeNull();
  });

  it.each([
    ['fails', async () => Promise.reject(new Error('no ledger'))],
    ['answers garbage', async () => ({ coins: -1, bank: 'x' })],
  ])('falls back to the stored ledger when reading the host ledger %s', async (_, getState) => {
    localStorage.setItem(STORAGE_KEYS.credits, '{"coins":5,"bank":5,"songs":1}');
    const invoke = installHost(async (cmd) => (cmd === 'credits_get_state' ? getState() : null));
    const system = new CreditSystem();
    await system.load();
    expect(system.getSnapshot().credits).toEqual({ coins: 5, bank: 5, songs: 1, integrity: true });
    system.spend();
    expect(storedLedger()).toEqual({ coins: 5, bank: 4, songs: 1 });
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it('replays a pulse made while the ledger was still loading', async () => {
    const state = deferred<unknown>();
    installHost(async (cmd) => (cmd === 'credits_get_state' ? state.promise : null));
    const system = new CreditSystem();
    const loading = system.load();
    system.pulse(1);
    state.resolve({ coins: 4, bank: 0, songs: 0, integrity: true });
    await loading;
    expect(system.getSnapshot().credits).toMatchObject({ coins: 5, bank: 1 });
  });
});

describe('credit check', () => {
  it.each([
    ['credit system off', { creditSystem: false }, 0, true],
    ['Free Play', { creditSystem: true, creditFreePlay: true }, 0, true],
    ['coin-locked with credit', { creditSystem: true }, 1, true],
    ['coin-locked without credit', { creditSystem: true }, 0, false],
  ])('%s', (_, settings, bank, allowed) => {
    setFeatures(settings);
    const system = new CreditSystem();
    if (bank) system.pulse(bank);
    expect(system.checkCredit()).toBe(allowed);
    expect(system.getSnapshot().notice).toBe(allowed ? null : 'Insert coin to play');
    expect(system.isCoinLocked()).toBe(settings.creditSystem && !('creditFreePlay' in settings));
  });

  it('shows a notice for 1500 ms, a newer one restarting the time', () => {
    vi.useFakeTimers();
    const system = new CreditSystem();
    system.showNotice('first');
    vi.advanceTimersByTime(1000);
    system.showNotice('second');
    vi.advanceTimersByTime(1000);
    expect(system.getSnapshot().notice).toBe('second');
    vi.advanceTimersByTime(500);
    expect(system.getSnapshot().notice).toBeNull();
  });

  it('follows Free Play as the settings change', () => {
    const system = started();
    expect(system.getSnapshot().freePlay).toBe(false);
    setFeatures({ creditSystem: true, creditFreePlay: true });
    expect(system.getSnapshot().freePlay).toBe(true);
    setFeatures({ ...readFeatures(), creditSystem: false });
    expect(system.getSnapshot().freePlay).toBe(false);
  });
});

describe('pulse key', () => {
  const press = (init: KeyboardEventInit, target: EventTarget = document.body) => {
    const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(e);
    return e;
  };

  it.each([
    ['the default key', {}, { key: 'F12' }, 1],
    ['a lower-case stored key never matching F12', { creditPulseKey: 'f12' }, { key: 'F12' }, 0],
    ['the key in another case', {}, { key: 'f12' }, 0],
    ['an auto-repeat', {}, { key: 'F12', repeat: true }, 0],
    ['a custom key', { creditPulseKey: 'a' }, { key: 'a' }, 1],
    ['an empty stored key meaning F12', { creditPulseKey: '' }, { key: 'F12' }, 1],
    ['the key with the credit system off', { creditSystem: false }, { key: 'F12' }, 0],
    ['the key in Free Play', { creditFreePlay: true }, { key: 'F12' }, 1],
  ])('%s', (_, settings, event, pulses) => {
    setFeatures({ creditSystem: true, ...settings });
    const system = started();
    const e = press(event);
    expect(system.getSnapshot().credits.bank).toBe(pulses);
    expect(e.defaultPrevented).toBe(pulses === 1);
  });

  it('runs before and hides the key from every other handler', () => {
    setFeatures({ creditSystem: true, creditCreditsPerPulse: 4 });
    const system = started();
    const others = vi.fn();
    document.addEventListener('keydown', others, { capture: true });
    document.body.addEventListener('keydown', others);
    window.addEventListener('keydown', others);
    press({ key: 'F12' });
    press({ key: 'Enter' });
    document.removeEventListener('keydown', others, { capture: true });
    document.body.removeEventListener('keydown', others);
    window.removeEventListener('keydown', others);
    expect(system.getSnapshot().credits).toMatchObject({ coins: 4, bank: 4 });
    expect(others.mock.calls.map(([e]) => (e as KeyboardEvent).key)).toEqual(['Enter', 'Enter', 'Enter']);
  });

  it('stops listening when stopped', () => {
    setFeatures({ creditSystem: true });
    const system = new CreditSystem();
    system.start(window)();
    press({ key: 'F12' });
    expect(system.getSnapshot().credits.bank).toBe(0);
  });
});
