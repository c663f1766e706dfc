// Coin-op rules that depend only on the settings and the ledger.
import type { Features } from '../foundation/settings';

/**
 * As the host's credit commands return it. `unsaved` says why some changes are only in the
 * host's memory ("disk full"); the host keeps trying to write them.
 */
export type CreditsState = { coins: number; bank: number; songs: number; integrity: boolean; unsaved?: string };

export const DEFAULT_PULSE_KEY = 'F12';
export const INSERT_COIN_NOTICE = 'Insert coin to play';

type CreditSettings = Pick<
  Features,
  'creditSystem' | 'creditFreePlay' | 'creditPulseKey' | 'creditCreditsPerPulse' | 'creditSongsPerCredit'
>;

/** Songs are charged and gated: the credit system is on and Free Play is off. */
export function isCoinLocked(f: CreditSettings): boolean {
  return f.creditSystem === true && f.creditFreePlay !== true;
}

export function isFreePlay(f: CreditSettings): boolean {
  return f.creditSystem === true && f.creditFreePlay === true;
}

/** The key name a coin acceptor sends; compared exactly, so "f12" never matches "F12". */
export function pulseKey(f: CreditSettings): string {
  return typeof f.creditPulseKey === 'string' && f.creditPulseKey !== '' ? f.creditPulseKey : DEFAULT_PULSE_KEY;
}

/** A whole, non-negative amount as the host's commands accept it, or undefined. */
export function wholeAmount(v: unknown): number | undefined {
  if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) return undefined;
  return Math.min(Math.floor(v), Number.MAX_SAFE_INTEGER);
}

/** Credits one pulse mints: the setting as a whole number of at least 1. */
export function creditsPerPulse(f: CreditSettings): number {
  return Math.max(1, wholeAmount(f.creditCreditsPerPulse) ?? 1);
}

/** How many charged starts one credit pays for. */
export function songsPerCredit(f: CreditSettings): number {
  return Math.max(1, wholeAmount(f.creditSongsPerCredit) ?? 1);
}

const add = (a: number, b: number) => Math.min(a + b, Number.MAX_SAFE_INTEGER);

export const applyPulse = (c: CreditsState, amount: number): CreditsState => ({
  ...c,
  coins: add(c.coins, amount),
  bank: add(c.bank, amount),
});

export const applySpend = (c: CreditsState, amount: number): CreditsState => ({
  ...c,
  bank: Math.max(0, c.bank - amount),
});

export const applyRecordSong = (c: CreditsState): CreditsState => ({ ...c, songs: add(c.songs, 1) });

export const applyResetBank = (c: CreditsState): CreditsState => ({ ...c, bank: 0 });

/** A host answer in the expected shape, or undefined. */
export function asCreditsState(v: unknown): CreditsState | undefined {
  if (typeof v !== 'object' || v === null) return undefined;
  const o = v as Record<string, unknown>;
  const coins = wholeAmount(o.coins);
  const bank = wholeAmount(o.bank);
  const songs = wholeAmount(o.songs);
  if (coins === undefined || bank === undefined || songs === undefined || typeof o.integrity !== 'boolean') {
    return undefined;
  }
  const state: CreditsState = { coins, bank, songs, integrity: o.integrity };
  if (typeof o.unsaved === 'string' && o.unsaved !== '') state.unsaved = o.unsaved;
  return state;
}

/** The staff's mark when the host cannot save the ledger, or null. */
export function saveProblemText(unsaved: string | null): string | null {
  return unsaved ? `Credits can't be saved: ${unsaved}` : null;
}
