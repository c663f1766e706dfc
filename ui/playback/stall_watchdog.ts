// Notices a song or station whose position stopped moving while it should be playing
// (a dead connection, a stuck decoder) and reloads it a few times before giving up.
import type { AudioLike } from './player_types';

export const STALL_TICK_MS = 2000;
export const SEEK_GRACE_MS = 10_000;
export const STALL_AFTER_PROGRESS_MS = 10_000;
/** Start-up buffering may take longer than a stall in mid-song. */
export const STALL_BEFORE_PROGRESS_MS = 30_000;
export const STALL_RETRIES = 3;
const NEAR_END_S = 2;

export type WatchdogHost = {
  audio: AudioLike;
  now(): number;
  /** When the last seek happened (milliseconds on the same clock). */
  lastSeekAt(): number;
  /** A song or station is current. */
  watching(): boolean;
  /** The position moved forward again. */
  onProgress(): void;
  /** Reload what is playing. */
  retry(): void;
  giveUp(): void;
};

export class StallWatchdog {
  private timer: ReturnType<typeof setInterval> | undefined;
  private key: string | null = null;
  private retries = 0;
  private lastPos = 0;
  private lastMoveAt = 0;
  private progressed = false;

  constructor(private readonly host: WatchdogHost) {}

  /**
   * Starts watching from now. The retries start over for another song or station, or
   * when `fresh` (a start the user asked for); a reload by the watchdog keeps them.
   */
  restart(key: string, fresh: boolean): void {
    if (fresh || key !== this.key) this.retries = 0;
    this.key = key;
    this.progressed = false;
    this.resetWatch();
    this.stop();
    this.timer = setInterval(() => this.tick(), STALL_TICK_MS);
  }

  stop(): void {
    clearInterval(this.timer);
    this.timer = undefined;
  }

  private resetWatch(): void {
    const pos = this.host.audio.currentTime;
    this.lastPos = Number.isFinite(pos) ? pos : 0;
    this.lastMoveAt = this.host.now();
  }

  private tick(): void {
    if (!this.host.watching()) return;
    const { audio } = this.host;
    const now = this.host.now();
    const pos = audio.currentTime;
    if (audio.paused || audio.ended || now - this.host.lastSeekAt() < SEEK_GRACE_MS || !Number.isFinite(pos)) {
      return this.resetWatch();
    }
    if (pos > this.lastPos) {
      this.progressed = true;
      this.resetWatch();
      this.host.onProgress();
      return;
    }
    const end = audio.duration;
    if (pos < this.lastPos || (Number.isFinite(end) && end > 0 && end - pos <= NEAR_END_S)) return this.resetWatch();

    const limit = this.progressed ? STALL_AFTER_PROGRESS_MS : STALL_BEFORE_PROGRESS_MS;
    if (now - this.lastMoveAt < limit) return;
    this.resetWatch();
    if (this.retries < STALL_RETRIES) {
      this.retries++;
      this.progressed = false;
      this.host.retry();
    } else {
      this.host.giveUp();
    }
  }
}
