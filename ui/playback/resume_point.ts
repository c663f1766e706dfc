// Where the kiosk stood, kept so that a restart (a crash, a power cut, the kiosk service)
// picks the night up with nobody at the screen: the source it was signed in to, the queue
// (guests' entries with who added them), the current song and how far into it, repeat and
// volume. Inside the host it lives in the data folder, written durably; local storage
// alone would lose the last seconds to a kill and everything to a serve-mode port change.
import { hasBridge, invokeHost } from '../foundation/bridge';
import { STORAGE_KEYS, type MusicSource, type RepeatMode } from '../foundation/settings';
import { readJson, writeJson } from '../foundation/settings/storage';
import type { Song } from '../library/types';
import type { PlaybackPoint, PlayerState, Station } from './player_types';

export type ResumePoint = PlaybackPoint & {
  /** Grows with every save, so that the host keeps the newest. */
  seq: number;
  source: MusicSource | null;
  path: string;
  server: { url: string; username: string } | null;
  repeat: RepeatMode;
  volume: number;
  muted: boolean;
};

/** A queue longer than this is kept from the current song on. */
export const MAX_KEPT_ENTRIES = 2000;
/** How often the position is saved while music plays. */
export const POSITION_SAVE_MS = 5000;
/** Changes of the queue and the like are saved this soon after they settle. */
export const CHANGE_SAVE_MS = 300;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): v is string => typeof v === 'string';
const finite = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

function decodeStation(v: unknown): Station | null {
  if (!isObject(v) || !text(v.id) || !text(v.name) || !text(v.url)) return null;
  return { id: v.id, name: v.name, url: v.url, genre: text(v.genre) ? v.genre : '' };
}

/** A stored point in its declared shape, or null when it is unusable. */
export function decodeResumePoint(raw: unknown): ResumePoint | null {
  if (!isObject(raw)) return null;
  const queue = Array.isArray(raw.queue)
    ? raw.queue.filter((s): s is Song => isObject(s) && text(s.id) && s.id !== '' && text(s.title))
    : [];
  const source = raw.source === 'local' || raw.source === 'navidrome' || raw.source === 'both' ? raw.source : null;
  const server =
    isObject(raw.server) && text(raw.server.url) && raw.server.url !== '' && text(raw.server.username)
      ? { url: raw.server.url, username: raw.server.username }
      : null;
  const index = Math.trunc(finite(raw.currentIndex, -1));
  return {
    seq: finite(raw.seq, 0),
    source,
    path: text(raw.path) ? raw.path : '',
    server,
    queue,
    currentIndex: index >= 0 && index < queue.length ? index : -1,
    position: Math.max(0, finite(raw.position, 0)),
    paid: raw.paid === true,
    autoDj: raw.autoDj === true,
    radio: decodeStation(raw.radio),
    repeat: raw.repeat === 'all' || raw.repeat === 'one' ? raw.repeat : 'off',
    volume: Math.min(1, Math.max(0, finite(raw.volume, 0.25))),
    muted: raw.muted === true,
  };
}

/** The host's copy inside the host; local storage in an ordinary browser. */
export const resumeStorage = {
  async read(): Promise<ResumePoint | null> {
    if (!hasBridge()) return decodeResumePoint(readJson(STORAGE_KEYS.resume));
    try {
      return decodeResumePoint(await invokeHost('resume_read'));
    } catch {
      return null;
    }
  },
  async write(point: ResumePoint): Promise<void> {
    if (!hasBridge()) return writeJson(STORAGE_KEYS.resume, point);
    // A failed save is tried again with the next one, a few seconds later at most.
    await invokeHost('resume_write', { point }).catch(() => {});
  },
};

export type SignedInTo = Pick<ResumePoint, 'source' | 'path' | 'server'>;

type KeeperPlayer = {
  getSnapshot(): PlayerState;
  subscribe(listener: () => void): () => void;
  playbackPoint(): PlaybackPoint;
};

/**
 * Saves the resume point as playback changes and every few seconds while music plays, once
 * the kiosk is signed in somewhere.
 */
export class ResumeKeeper {
  private signedInTo: SignedInTo | null = null;
  private seq = 0;
  private changeTimer: ReturnType<typeof setTimeout> | undefined;
  private positionTimer: ReturnType<typeof setInterval> | undefined;
  private seen: unknown[] = [];
  private waiting: PlaybackPoint | null = null;

  constructor(
    private readonly player: KeeperPlayer,
    private readonly storage: Pick<typeof resumeStorage, 'write'> = resumeStorage,
    private readonly now: () => number = Date.now,
  ) {}

  /** Follows the player; returns the matching stop. */
  start(): () => void {
    const unsubscribe = this.player.subscribe(() => this.onChange());
    this.positionTimer = setInterval(() => {
      if (this.player.getSnapshot().isPlaying) this.save();
    }, POSITION_SAVE_MS);
    return () => {
      unsubscribe();
      clearTimeout(this.changeTimer);
      clearInterval(this.positionTimer);
    };
  }

  /** Where the kiosk is signed in to from now on; saved at once. */
  signedIn(to: SignedInTo): void {
    this.signedInTo = to;
    this.save();
  }

  /**
   * A point read at start that the player has not picked up yet (its folder is still being
   * scanned, or is missing): saved in place of the player's empty state, so a restart
   * before the music is back loses nothing. Dropped by `resumed`, or once the player has
   * music of its own.
   */
  hold(point: PlaybackPoint): void {
    this.waiting = point;
  }

  resumed(): void {
    this.waiting = null;
  }

  /** Forgets the source, so the next start shows the sign-in screen; the queue stays. */
  signOut(): Promise<void> {
    this.signedInTo = { source: null, path: '', server: null };
    return this.save();
  }

  private onChange(): void {
    const s = this.player.getSnapshot();
    const now = [s.queue, s.currentIndex, s.radio, s.repeat, s.volume, s.muted, s.isPlaying];
    if (now.every((v, i) => Object.is(v, this.seen[i]))) return;
    this.seen = now;
    clearTimeout(this.changeTimer);
    this.changeTimer = setTimeout(() => void this.save(), CHANGE_SAVE_MS);
  }

  /** Writes the point now. */
  save(): Promise<void> {
    clearTimeout(this.changeTimer);
    if (!this.signedInTo) return Promise.resolve();
    const s = this.player.getSnapshot();
    const live = this.player.playbackPoint();
    if (live.queue.length > 0 || live.radio) this.waiting = null;
    const point = this.waiting ?? live;
    // A very long queue is kept from a little before the current song.
    const from = point.queue.length > MAX_KEPT_ENTRIES ? Math.max(0, point.currentIndex) : 0;
    const queue = point.queue.slice(from, from + MAX_KEPT_ENTRIES);
    this.seq = Math.max(this.now(), this.seq + 1);
    return this.storage.write({
      ...point,
      ...this.signedInTo,
      queue,
      currentIndex: point.currentIndex >= 0 ? point.currentIndex - from : -1,
      seq: this.seq,
      repeat: s.repeat,
      volume: s.volume,
      muted: s.muted,
    });
  }
}
