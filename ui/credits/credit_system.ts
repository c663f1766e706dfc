// The UI's credit state. Every operation updates the UI's figures at once from their own
// current value; inside the host the matching ledger command is sent without waiting, and
// of its answer only the ledger's health is taken: whether it could be read, and why
// changes are only in the host's memory when the disk will not take them. Outside the
// host (or when the host's ledger could not be read at start-up) the UI keeps its own
// ledger in local storage.
import { hasBridge, invokeHost } from '../foundation/bridge';
import { onFeaturesChanged, readFeatures, storedCreditLedger, type Features } from '../foundation/settings';
import {
  INSERT_COIN_NOTICE,
  applyPulse,
  applyRecordSong,
  applyResetBank,
  applySpend,
  asCreditsState,
  creditsPerPulse,
  isCoinLocked,
  isFreePlay,
  pulseKey,
  wholeAmount,
  type CreditsState,
} from './credit_rules';

export const NOTICE_MS = 1500;
/** How often the host is asked again while it cannot save, so the mark goes when it can. */
export const SAVE_RECHECK_MS = 5000;

export type CreditsSnapshot = {
  credits: CreditsState;
  /** The credit system and Free Play are both on. */
  freePlay: boolean;
  /** Songs are charged and gated: the credit system is on and Free Play is off. */
  coinLocked: boolean;
  /** A short message shown over the screen, or null. */
  notice: string | null;
  /** Why the host holds changes it could not save ("disk full"), or null. */
  unsaved: string | null;
};

type Change = (c: CreditsState) => CreditsState;

export class CreditSystem {
  private snapshot: CreditsSnapshot;
  private readonly listeners = new Set<() => void>();
  private ledger: 'host' | 'local' = hasBridge() ? 'host' : 'local';
  private loading: Promise<void> | undefined;
  /** Changes made before the ledger arrived, replayed on top of it. */
  private early: Change[] | undefined = [];
  private noticeTimer: ReturnType<typeof setTimeout> | undefined;
  private recheckTimer: ReturnType<typeof setTimeout> | undefined;
  private started = false;

  constructor(private readonly settings: () => Features = readFeatures) {
    this.snapshot = {
      credits: { coins: 0, bank: 0, songs: 0, integrity: true },
      freePlay: isFreePlay(settings()),
      coinLocked: isCoinLocked(settings()),
      notice: null,
      unsaved: null,
    };
  }

  readonly getSnapshot = (): CreditsSnapshot => this.snapshot;

  readonly subscribe = (listener: () => void): (() => void) => {
    const own = () => listener();
    this.listeners.add(own);
    return () => {
      this.listeners.delete(own);
    };
  };

  /** Reads the ledger once; later calls return the same promise. */
  load(): Promise<void> {
    this.loading ??= this.readLedger();
    return this.loading;
  }

  private async readLedger(): Promise<void> {
    let state: CreditsState | undefined;
    if (this.ledger === 'host') {
      try {
        state = asCreditsState(await invokeHost('credits_get_state'));
      } catch {
        // Taken as unreadable: fall back to the UI's own ledger below.
      }
      if (!state) this.ledger = 'local';
    }
    state ??= { ...storedCreditLedger.read(), integrity: true };
    const early = this.early ?? [];
    this.early = undefined;
    const unsaved = state.unsaved ?? null;
    delete state.unsaved;
    for (const change of early) state = change(state);
    if (this.ledger === 'local' && early.length > 0) storedCreditLedger.write(state);
    this.update({ credits: state, unsaved });
    this.followUnsaved();
  }

  /** Takes the ledger's health from a host answer; the figures stay the UI's own. */
  private heed(answer: unknown): void {
    const state = asCreditsState(answer);
    if (!state) return;
    const unsaved = state.unsaved ?? null;
    if (unsaved !== this.snapshot.unsaved || state.integrity !== this.snapshot.credits.integrity) {
      this.update({ unsaved, credits: { ...this.snapshot.credits, integrity: state.integrity } });
    }
    this.followUnsaved();
  }

  /** While the host cannot save, asks it again now and then, so the mark goes when it can. */
  private followUnsaved(): void {
    clearTimeout(this.recheckTimer);
    this.recheckTimer = undefined;
    if (this.snapshot.unsaved === null || this.ledger !== 'host' || !this.started) return;
    this.recheckTimer = setTimeout(() => {
      this.recheckTimer = undefined;
      invokeHost('credits_get_state').then(
        (answer) => this.heed(answer),
        () => this.followUnsaved(),
      );
    }, SAVE_RECHECK_MS);
  }

  /**
   * Attaches the pulse key and follows settings changes; starts loading the ledger.
   * Returns the matching stop. Call it before anything else listens for keys: the pulse
   * key is handled first only when its listener was added first.
   */
  start(target: Window = window): () => void {
    const onKey = (e: KeyboardEvent) => this.onKeyDown(e);
    target.addEventListener('keydown', onKey, { capture: true });
    const followMode = () => {
      const f = this.settings();
      const freePlay = isFreePlay(f);
      const coinLocked = isCoinLocked(f);
      if (freePlay !== this.snapshot.freePlay || coinLocked !== this.snapshot.coinLocked) {
        this.update({ freePlay, coinLocked });
      }
    };
    const unfollow = onFeaturesChanged(followMode);
    followMode();
    this.started = true;
    void this.load();
    this.followUnsaved();
    return () => {
      target.removeEventListener('keydown', onKey, { capture: true });
      unfollow();
      this.started = false;
      clearTimeout(this.noticeTimer);
      clearTimeout(this.recheckTimer);
      if (this.snapshot.notice !== null) this.update({ notice: null });
    };
  }

  private onKeyDown(e: KeyboardEvent): void {
    const f = this.settings();
    if (f.creditSystem !== true || e.repeat || e.key !== pulseKey(f)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    this.pulse();
  }

  /** Mints credits: the given amount, else the credits-per-pulse setting. */
  readonly pulse = (amount?: number): void => {
    const n = amount === undefined ? creditsPerPulse(this.settings()) : wholeAmount(amount);
    if (n === undefined) return;
    this.change((c) => applyPulse(c, n), 'credits_add_pulse', { amount: n });
  };

  /** Takes credits from the bank, never below 0. */
  readonly spend = (amount = 1): void => {
    const n = wholeAmount(amount);
    if (n === undefined) return;
    this.change((c) => applySpend(c, n), 'credits_spend', { amount: n });
  };

  readonly recordSong = (): void => {
    this.change(applyRecordSong, 'credits_record_song', {});
  };

  readonly resetBank = (): void => {
    this.change(applyResetBank, 'credits_reset_bank', {});
  };

  /** Shows the text for 1500 ms; a newer notice replaces it and restarts the time. */
  readonly showNotice = (text: string): void => {
    clearTimeout(this.noticeTimer);
    this.update({ notice: text });
    this.noticeTimer = setTimeout(() => this.update({ notice: null }), NOTICE_MS);
  };

  /** May a song start now? When not, the guest is told to insert a coin. */
  readonly checkCredit = (): boolean => {
    if (this.canStart()) return true;
    this.showNotice(INSERT_COIN_NOTICE);
    return false;
  };

  /** May a song start now? Asked quietly. */
  readonly canStart = (): boolean => !isCoinLocked(this.settings()) || this.snapshot.credits.bank > 0;

  /** Songs are charged and gated (credit system on, Free Play off). */
  readonly isCoinLocked = (): boolean => isCoinLocked(this.settings());

  private change(change: Change, command: string, args: Record<string, unknown>): void {
    // Outside the host this loads at once, so the change lands on the stored ledger.
    void this.load();
    const credits = change(this.snapshot.credits);
    this.early?.push(change);
    if (this.ledger === 'host') {
      invokeHost(command, args).then(
        (answer) => this.heed(answer),
        () => {
          // The UI keeps its own figure; the host catches up on the next page load.
        },
      );
    } else if (!this.early) {
      storedCreditLedger.write(credits);
    }
    this.update({ credits });
  }

  private update(patch: Partial<CreditsSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    for (const listener of [...this.listeners]) listener();
  }
}
