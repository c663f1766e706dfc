// The now-playing bar's arithmetic: time texts, where on the seek slider a pointer lands,
// and how long a seek's target stays on show.

/** The thumb's width: the track's first and last 13 px are its resting places. */
export const THUMB_PX = 26;
/** A pending seek shows until the position comes this close, */
export const PENDING_NEAR_S = 1;
/** or for at most this long. */
export const PENDING_MAX_MS = 1200;

/** "m:ss" below an hour, "h:mm:ss" from one; anything not finite or negative is "0:00". */
export function timeText(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

/** The time a pointer at x picks on a slider spanning [left, left + width], to 0.1 s. */
export function seekTarget(x: number, left: number, width: number, length: number): number {
  const span = width - THUMB_PX;
  const fraction = span > 0 ? Math.min(1, Math.max(0, (x - left - THUMB_PX / 2) / span)) : 0;
  return Math.round(fraction * length * 10) / 10;
}

export type Pending = { target: number; since: number };

/** Whether a seek's target still shows in place of the real position. */
export function pendingHolds(pending: Pending | null, position: number, now: number): boolean {
  if (!pending) return false;
  return Math.abs(position - pending.target) >= PENDING_NEAR_S && now - pending.since < PENDING_MAX_MS;
}

export type VolumeIcon = 'volumeMute' | 'volumeLow' | 'volumeHigh';

export function volumeIcon(volume: number, muted: boolean): VolumeIcon {
  if (muted || volume <= 0) return 'volumeMute';
  return volume < 0.5 ? 'volumeLow' : 'volumeHigh';
}

/**
 * The synced line playing at a position in seconds: the last whose time (milliseconds, as
 * lyrics carry it) is at or before it; -1 before the first.
 */
export function currentLine(lines: readonly { time?: number }[], position: number): number {
  const ms = position * 1000;
  let at = -1;
  for (let i = 0; i < lines.length; i++) {
    const t = lines[i].time;
    if (t === undefined || t > ms) {
      if (t !== undefined) break;
      continue;
    }
    at = i;
  }
  return at;
}
