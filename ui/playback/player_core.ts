// The player's state and its single audio element: loading the current song (and charging
// for it), the element's events, end-of-song advance, stalls and preferences. The
// operations screens call are in player_engine.ts.
import { readFeatures, storedPrefs, type Features } from '../foundation/settings';
import { songsPerCredit } from '../credits/credit_rules';
import type { Song } from '../library/types';
import { explainStationFailure } from './station_trouble';
import { playableStreamUrl } from './stream_address';
import { isRouted } from './audio_routing';
import { autoDjCanRun, pickAutoDjSong } from './auto_dj';
import { crossfadeSeconds, FadeController } from './fade_controller';
import { Favorites, NO_FAVORITES } from './favorites';
import { recordPlay } from './play_history';
import {
  MEDIA_ERR_SRC_NOT_SUPPORTED,
  type AudioLike,
  type CreditGate,
  type FavoriteState,
  type LocalStreamClient,
  type PlayerClient,
  type PlayerDeps,
  type PlaybackPoint,
  type PlayerState,
  type Station,
} from './player_types';
import { afterCurrent, currentOf, songKey, type QueueEdit } from './queue_rules';
import { StallWatchdog } from './stall_watchdog';
import { StationPlayback, type StationStatus } from './station_playback';

export const SCROBBLE_AFTER_S = 30;
export const RESTART_AFTER_S = 3;
/** No fade-out starts this close to the end. */
export const CROSSFADE_FLOOR_S = 0.4;
export const MIN_FADE_OUT_MS = 150;
/** Fade-in after a manual skip when crossfade is off. */
export const SKIP_FADE_IN_MS = 300;
export const PREFS_WRITE_DELAY_MS = 400;

const PREF_FIELDS = ['volume', 'muted', 'repeat', 'autoDj'] as const;

export const positive = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
/** The album a FLAC fallback is remembered for; a song without one stands for itself. */
const flacKey = (song: Song) => song.albumId || song.id;

type LoadTrigger = { id: string | undefined; reload: number; client: PlayerClient | null; local: LocalStreamClient | null };

/**
 * One start of a queue entry. Reloads of it (a stall retry, the FLAC fallback, a newer
 * source) stay the same play, so it is paid for once; a replay is a new play.
 */
type Play = { autoDj: boolean; charged: boolean };

/**
 * A start that was due but refused for lack of credit, resumed when play is pressed or a
 * coin arrives: what follows the finished (`ended`) or failed (`failed`) current song, or
 * the first of the waiting songs when nothing is current (`queue`).
 */
type Held = 'ended' | 'failed' | 'queue';

export class PlayerCore {
  protected state: PlayerState;
  private readonly listeners = new Set<() => void>();
  private readonly positionListeners = new Set<() => void>();
  protected readonly audio: AudioLike;
  protected readonly credits: CreditGate;
  protected readonly settings: () => Features;
  protected readonly pick: NonNullable<PlayerDeps['pickAutoDjSong']>;
  private readonly recordPlay: (song: Song) => void;
  private readonly stationUrl: (streamUrl: string) => string;
  private readonly explainStation: (openUrl: string) => Promise<string>;
  private readonly prefs: NonNullable<PlayerDeps['prefs']>;
  protected readonly now: () => number;
  protected readonly random: () => number;
  protected readonly nextFrame: (callback: () => void) => void;

  readonly fade: FadeController;
  protected readonly station: StationPlayback;
  protected readonly watchdog: StallWatchdog;
  protected readonly favorites: Favorites;

  private reloadCounter = 0;
  private seen: LoadTrigger;
  /** Grows with every load, station start and stop; an older load gives way. */
  protected loadSeq = 0;
  private play: Play | null = null;
  protected held: Held | null = null;
  private chargedStarts = 0;
  /** Where a song stood when a station took the element or it stalled; it continues from there. */
  private parked: { key: string; time: number } | null = null;
  /** songKey of the song whose stream is in the element. */
  protected loadedKey: string | null = null;
  private lastScrobbledKey: string | null = null;
  private lastHistoryKey: string | null = null;
  private readonly flacAlbums = new Set<string>();
  protected lastSeekAt = Number.NEGATIVE_INFINITY;
  private stallReload = false;
  protected audioCors = false;
  protected frameToken = 0;
  private prefsTimer: ReturnType<typeof setTimeout> | undefined;
  private detach: (() => void) | null = null;
  private unfollowCredits: (() => void) | null = null;

  constructor(deps: PlayerDeps) {
    this.audio = deps.audio;
    this.credits = deps.credits;
    this.settings = deps.settings ?? readFeatures;
    this.pick = deps.pickAutoDjSong ?? pickAutoDjSong;
    this.recordPlay = deps.recordPlay ?? ((song) => recordPlay(song));
    this.stationUrl = deps.stationUrl ?? ((url) => playableStreamUrl(url));
    this.explainStation = deps.explainStation ?? explainStationFailure;
    this.prefs = deps.prefs ?? storedPrefs;
    this.now = deps.now ?? Date.now;
    this.random = deps.random ?? Math.random;
    this.nextFrame =
      deps.nextFrame ??
      ((cb) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => cb()) : setTimeout(cb, 0)));

    const prefs = this.prefs.read();
    this.state = {
      client: deps.client ?? null,
      localClient: deps.localClient ?? null,
      queue: [],
      currentIndex: -1,
      current: null,
      isPlaying: false,
      reconnecting: false,
      duration: 0,
      volume: prefs.volume,
      muted: prefs.muted,
      repeat: prefs.repeat,
      shuffleOn: false,
      autoDj: this.settings().autoDj === true,
      ...NO_FAVORITES,
      radio: null,
      radioError: null,
      radioErrorId: null,
      audioRef: this.audio,
    };
    this.seen = this.trigger();

    this.fade = new FadeController(() => this.audio, this.now);
    this.station = new StationPlayback({
      audio: this.audio,
      playableUrl: (url) => this.stationUrl(url),
      report: (status: StationStatus) => this.set(status),
      explain: (url) => this.explainStation(url),
      failed: (station, message) => this.stationFailed(station, message),
    });
    this.watchdog = new StallWatchdog({
      audio: this.audio,
      now: this.now,
      lastSeekAt: () => this.lastSeekAt,
      watching: () => this.state.radio !== null || this.loadedCurrent() !== null,
      onProgress: () => this.state.reconnecting && this.set({ reconnecting: false }),
      retry: () => this.retryStalled(),
      giveUp: () => {
        this.set({ reconnecting: false, isPlaying: false });
        this.audio.pause();
      },
    });
    this.favorites = new Favorites({
      client: () => this.state.client,
      get: () => this.state,
      set: (patch: Partial<FavoriteState>) => this.set(patch),
    });

    this.audio.preload = 'auto';
    this.audio.volume = this.gain();
  }

  // --- observing --------------------------------------------------------------------

  readonly getSnapshot = (): PlayerState => this.state;

  readonly subscribe = (listener: () => void): (() => void) => {
    const own = () => listener();
    this.listeners.add(own);
    return () => {
      this.listeners.delete(own);
    };
  };

  /**
   * Seconds into what the element plays: the current song once its stream is loaded, or a
   * station; else 0. Read it per frame or through `subscribePosition`: it is not part of
   * the snapshot, so screens that do not show it never re-render as a song plays.
   */
  readonly position = (): number => {
    if (!this.state.radio && !this.loadedCurrent()) return 0;
    const t = this.audio.currentTime;
    return Number.isFinite(t) ? t : 0;
  };

  /** Called as the position moves (a few times a second while playing) and after seeks. */
  readonly subscribePosition = (listener: () => void): (() => void) => {
    const own = () => listener();
    this.positionListeners.add(own);
    return () => {
      this.positionListeners.delete(own);
    };
  };

  protected positionMoved(): void {
    for (const listener of [...this.positionListeners]) listener();
  }

  /**
   * Listens to the element and to the credits; returns the matching stop, which also
   * clears every timer and pauses the element.
   */
  start(): () => void {
    if (!this.detach) {
      const handlers: Record<string, () => void> = {
        play: () => this.onPlay(),
        playing: () => this.onPlaying(),
        pause: () => this.set({ isPlaying: false }),
        ended: () => this.onEnded(),
        error: () => this.onError(),
        timeupdate: () => this.onTimeUpdate(),
        seeked: () => this.positionMoved(),
        durationchange: () => this.onDuration(),
        loadedmetadata: () => this.onDuration(),
      };
      for (const [type, fn] of Object.entries(handlers)) this.audio.addEventListener(type, fn);
      this.detach = () => {
        for (const [type, fn] of Object.entries(handlers)) this.audio.removeEventListener(type, fn);
      };
      this.unfollowCredits = this.credits.subscribe(() => this.onCreditsChanged());
    }
    return () => this.stop();
  }

  /** Nothing controls the element after this, so it must not go on playing. */
  stop(): void {
    this.detach?.();
    this.detach = null;
    this.unfollowCredits?.();
    this.unfollowCredits = null;
    this.audio.pause();
    this.fade.cancel();
    this.station.cancelRetry();
    this.watchdog.stop();
    if (this.prefsTimer !== undefined) this.writePrefs();
  }

  protected set(patch: Partial<PlayerState>): void {
    const before = this.state;
    if ((Object.keys(patch) as (keyof PlayerState)[]).every((k) => Object.is(before[k], patch[k]))) return;
    const next = { ...before, ...patch };
    if ('queue' in patch || 'currentIndex' in patch) next.current = currentOf(next.queue, next.currentIndex);
    this.state = next;
    if (PREF_FIELDS.some((k) => before[k] !== next[k])) this.schedulePrefs();
    for (const listener of [...this.listeners]) listener();
    this.follow();
  }

  // --- loading the current song -----------------------------------------------------------

  private trigger(): LoadTrigger {
    const s = this.state;
    return { id: s.current?.id, reload: this.reloadCounter, client: s.client, local: s.localClient };
  }

  /** Loads the current song when its id, the reload counter or a client changed. */
  private follow(): void {
    const now = this.trigger();
    const was = this.seen;
    if (now.id === was.id && now.reload === was.reload && now.client === was.client && now.local === was.local) return;
    this.seen = now;
    // A change of source alone must not cut into a station; the parked song is loaded
    // afresh when it is resumed.
    if (now.id === was.id && now.reload === was.reload && this.state.radio) return;
    void this.load();
  }

  protected reload(): void {
    this.reloadCounter++;
    this.follow();
  }

  private async load(): Promise<void> {
    const song = this.state.current;
    if (!song) return;
    const fresh = !this.stallReload;
    this.stallReload = false;
    if (this.state.radio) this.dropStation();
    const local = song.source === 'local';
    const { client, localClient } = this.state;
    if (local ? !localClient : !client) return;

    const seq = ++this.loadSeq;
    this.audio.pause();
    this.set({ duration: positive(song.duration) });
    this.fade.cancelSkip();
    if (!this.fade.fadeInPending) this.fade.restore(this.gain());

    let url = '';
    try {
      url = local
        ? await localClient!.getStreamUrlAsync(song.localId || song.id)
        : await client!.getStreamUrl(song.id, this.flacAlbums.has(flacKey(song)));
    } catch {
      // Treated as no address below.
    }
    if (seq !== this.loadSeq) return;
    if (!url) return this.set({ isPlaying: false });

    // A routed element plays only what the page may read: a song that is not fails visibly
    // instead of playing as silence.
    this.audio.crossOrigin = this.audioCors || isRouted(this.audio) ? 'anonymous' : null;
    this.audio.src = url;
    this.loadedKey = songKey(song);
    // Set before the metadata is known, the element starts from there once it is.
    if (this.parked?.key === this.loadedKey && this.parked.time > 0) this.audio.currentTime = this.parked.time;
    this.parked = null;
    this.positionMoved();
    this.watchdog.restart(this.loadedKey, fresh);
    try {
      await this.audio.play();
    } catch {
      if (seq !== this.loadSeq) return;
      this.fade.fadeInPending = false;
      return this.set({ isPlaying: false });
    }
    if (seq !== this.loadSeq) return;
    this.set({ isPlaying: true });
    if (this.fade.fadeInPending) {
      this.fade.fadingOut = false;
      this.fade.fadeInPending = false;
      const sec = this.crossfadeSec();
      this.fade.ramp(() => this.gain(), sec > 0 ? sec * 1000 : SKIP_FADE_IN_MS);
    }
  }

  /**
   * Pays for the current play once its audio is actually playing, so a song that fails
   * before it is heard costs nothing. Auto DJ's own picks are recorded but never counted.
   */
  private charge(): void {
    const play = this.play;
    if (!play || play.charged || !this.loadedCurrent()) return;
    play.charged = true;
    if (!this.credits.isCoinLocked()) return;
    if (!play.autoDj) {
      this.chargedStarts++;
      if (this.chargedStarts % songsPerCredit(this.settings()) === 0) this.credits.spend(1);
    }
    this.credits.recordSong();
  }

  /** A new play of whatever becomes current; nothing held any more. */
  private newPlay(autoDj: boolean): void {
    this.play = { autoDj, charged: false };
    this.held = null;
    this.parked = null;
  }

  /** The current song when its stream is the one in the element. */
  protected loadedCurrent(): Song | null {
    const song = this.state.current;
    return song && !this.state.radio && this.loadedKey === songKey(song) ? song : null;
  }

  /**
   * Starts the entry at `index` of `queue` as a new play, loading it even when it is the
   * song already current (the same song queued twice, a tap on the current row).
   */
  protected enter(queue: readonly Song[], index: number, autoDj = false): void {
    this.newPlay(autoDj);
    this.reloadCounter++;
    this.set({ queue, currentIndex: index });
    this.follow();
  }

  /**
   * Starts the entry at `index` when the user picks it over the current song (Play Now, a
   * tap on a row): a current song that was heard is skipped by that, and leaves the queue as
   * a skipped song does, so the end of the queue never comes back to it. One that was never
   * heard (still loading, waiting for a coin) keeps its place.
   */
  protected startInstead(queue: readonly Song[], index: number): void {
    const { currentIndex } = this.state;
    if (!this.play?.charged || index === currentIndex || currentOf(queue, currentIndex) !== this.state.current) {
      return this.enter(queue, index);
    }
    this.enter(
      queue.filter((_, k) => k !== currentIndex),
      index > currentIndex ? index - 1 : index,
    );
  }

  /** Where playback stands now, for picking it up after a restart. */
  playbackPoint(): PlaybackPoint {
    const { queue, currentIndex, radio } = this.state;
    const song = this.state.current;
    const position = song && this.parked?.key === songKey(song) ? this.parked.time : radio ? 0 : this.position();
    return {
      queue: [...queue],
      currentIndex,
      position: Math.max(0, Math.floor(position * 10) / 10),
      paid: this.play?.charged === true,
      autoDj: this.play?.autoDj === true,
      radio: radio ? { ...radio } : null,
    };
  }

  /**
   * Picks up the song a restart cut off, from where it stood; a play that was paid for is
   * not paid again. An unpaid one is a start like any other and waits for a coin when there
   * is none, with the rest of the queue behind it.
   */
  protected resumeSong(point: PlaybackPoint): void {
    const { queue, currentIndex } = point;
    const current = currentOf(queue, currentIndex);
    if (!current) {
      if (queue.length > 0) this.startQueue([...queue]);
      return;
    }
    if (!point.paid && !this.credits.canStart()) return this.waitInLine(queue, currentIndex);
    this.newPlay(point.autoDj);
    if (point.paid) this.play!.charged = true;
    this.parked = { key: songKey(current), time: Math.max(0, point.position) };
    this.reloadCounter++;
    this.set({ queue: [...queue], currentIndex });
  }

  /** Nothing current; the entry at `index` first in line, held until play or a coin. */
  protected waitInLine(queue: readonly Song[], index: number): void {
    this.set({ queue: [...queue.slice(index), ...queue.slice(0, index)], currentIndex: -1 });
    this.held = 'queue';
  }

  /** The current song again from its start: a new play (repeat, a queue of one). */
  protected replay(): void {
    this.newPlay(this.play?.autoDj ?? false);
    if (!this.loadedCurrent()) return this.reload();
    this.audio.currentTime = 0;
    this.playElement();
  }

  /** A station takes the element: the loaded song will continue from where it stands. */
  protected park(): void {
    if (this.loadedKey !== null) this.parked = { key: this.loadedKey, time: this.position() };
    this.loadedKey = null;
  }

  /** Stops the song: nothing current, element emptied. A playing station is left alone. */
  protected halt(queue: readonly Song[]): void {
    this.play = null;
    this.held = null;
    this.parked = null;
    if (this.state.radio) return this.set({ queue, currentIndex: -1 });
    this.loadSeq++;
    this.audio.pause();
    this.audio.removeAttribute('src');
    this.audio.load();
    this.loadedKey = null;
    this.watchdog.stop();
    this.fade.restore(this.gain());
    this.set({ queue, currentIndex: -1, duration: 0, reconnecting: false, isPlaying: false });
    this.positionMoved();
  }

  protected applyEdit(edit: QueueEdit | null): void {
    if (!edit) return;
    if (edit.outcome === 'stopped') this.halt(edit.queue);
    else if (edit.outcome === 'next') this.enter(edit.queue, edit.currentIndex);
    else this.set({ queue: edit.queue, currentIndex: edit.currentIndex });
  }

  // --- helpers ----------------------------------------------------------------------------

  protected gain(): number {
    return this.state.muted ? 0 : this.state.volume;
  }

  protected restoreVolume(): void {
    this.fade.restore(this.gain());
  }

  protected crossfadeSec(): number {
    return crossfadeSeconds(this.settings());
  }

  protected autoDjRuns(): boolean {
    return autoDjCanRun(this.state.autoDj, this.settings().autoDj === true, this.state.favoriteSongs);
  }

  protected playElement(): void {
    this.audio.play().catch(() => this.set({ isPlaying: false }));
  }

  /** Starts Auto DJ from an empty queue with a random favourite. */
  protected startAutoDj(): void {
    const pick = this.pick(this.state.favoriteSongs, undefined, this.random);
    if (!pick) return;
    this.set({ autoDj: true });
    this.enter([pick], 0, true);
  }

  /** Stops where a start was refused for lack of credit, to go on from there later. */
  protected holdForCredit(what: Held): void {
    this.restoreVolume();
    this.set({ isPlaying: false });
    this.held = what;
  }

  /** With nothing current: starts the first song of `queue`, or holds it for a coin. */
  protected startQueue(queue: readonly Song[]): void {
    if (this.credits.checkCredit()) return this.enter(queue, 0);
    this.set({ queue });
    this.held = 'queue';
  }

  /** Goes on with the start that was held for credit, checking the credit again. */
  protected resumeHeld(): void {
    const held = this.held;
    if (held === 'ended') return this.continueAfterEnd();
    if (held === 'failed') return this.advance();
    const { queue, current } = this.state;
    if (current || queue.length === 0) {
      this.held = null;
      return;
    }
    this.startQueue(queue);
  }

  private onCreditsChanged(): void {
    // A coin (or the operator switching to Free Play) starts what was waiting for one.
    if (this.held && !this.state.radio && this.credits.canStart()) this.resumeHeld();
  }

  protected dropStation(): void {
    if (!this.state.radio) return;
    this.frameToken++;
    this.station.stop();
    this.audio.pause();
    this.set({ radio: null, radioError: null, radioErrorId: null, reconnecting: false });
  }

  /**
   * A station failed for good: the reason is kept for the radio screen and, when a song was
   * parked behind the station, it goes on from where it stood, already paid for (songs
   * that were only waiting start as any start does), so the room is never left silent
   * with songs queued.
   */
  private stationFailed(station: Station, message: string): void {
    if (this.state.radio?.id !== station.id) return;
    const { current, queue } = this.state;
    if (!current && queue.length === 0) return this.set({ radioError: message, radioErrorId: station.id, isPlaying: false });
    this.frameToken++;
    this.station.stop();
    this.audio.pause();
    this.set({ radio: null, radioError: message, radioErrorId: station.id, reconnecting: false });
    // Songs waiting behind the station start, as any start would, when there is credit.
    if (!current) return this.startQueue(queue);
    this.reload();
  }

  // --- element events --------------------------------------------------------------------

  private onPlay(): void {
    this.set({ isPlaying: true });
    if (this.state.radio) return this.set({ radioError: null, radioErrorId: null });
  }

  /** Audio is coming out: only now is the song paid for and counted as heard. */
  private onPlaying(): void {
    if (this.state.radio) return this.station.onPlaying();
    this.charge();
    const song = this.loadedCurrent();
    if (!song || this.loadedKey === this.lastHistoryKey) return;
    this.lastHistoryKey = this.loadedKey;
    try {
      this.recordPlay(song);
    } catch {
      // The home shelves are not worth stopping the music for.
    }
  }

  private onTimeUpdate(): void {
    const el = this.audio;
    const pos = Number.isFinite(el.currentTime) ? el.currentTime : 0;
    this.positionMoved();
    const song = this.loadedCurrent();
    if (!song) return;

    const sec = this.crossfadeSec();
    if (sec > 0 && this.state.repeat !== 'one' && !this.fade.fadingOut && !el.paused && positive(el.duration) > 0) {
      const remaining = el.duration - pos;
      if (remaining > CROSSFADE_FLOOR_S && remaining <= sec) {
        this.fade.beginFadeOut(Math.max(MIN_FADE_OUT_MS, remaining * 1000));
      }
    }

    const client = this.state.client;
    const key = this.loadedKey;
    if (song.source === 'local' || !client || key === this.lastScrobbledKey) return;
    const length = this.state.duration;
    if (pos >= (length > 0 ? Math.min(SCROBBLE_AFTER_S, length / 2) : SCROBBLE_AFTER_S)) {
      this.lastScrobbledKey = key;
      client.scrobble(song.id, true).catch(() => {});
    }
  }

  private onDuration(): void {
    if (this.state.radio) return this.set({ duration: 0 });
    const song = this.state.current;
    this.set({ duration: positive(this.audio.duration) || positive(song?.duration) });
  }

  private onEnded(): void {
    if (this.state.radio) return this.station.reopen();
    if (!this.loadedCurrent()) return;
    this.fade.cancelSkip();
    if (this.state.repeat !== 'one' && this.fade.fadingOut && this.crossfadeSec() > 0) this.fade.fadeInPending = true;
    this.continueAfterEnd();
  }

  /**
   * What follows a finished song: the same song again (repeat "one", or "all" with one
   * song), the next entry round the queue (repeat "all"), or the advance. Each of them is
   * a new play, so each needs credit.
   */
  protected continueAfterEnd(): void {
    const { queue, currentIndex, repeat } = this.state;
    if (repeat === 'one' || (repeat === 'all' && queue.length === 1)) {
      if (!this.credits.checkCredit()) return this.holdForCredit('ended');
      this.restoreVolume();
      return this.replay();
    }
    if (repeat === 'all') {
      if (!this.credits.checkCredit()) return this.holdForCredit('ended');
      return this.enter(queue, (currentIndex + 1) % queue.length);
    }
    this.advance('ended');
  }

  /**
   * After a song ended or failed, it leaves the queue: the next entry starts, else an
   * Auto DJ pick, else the queue has run dry and nothing is current, so the next song
   * added starts by itself.
   */
  protected advance(why: Held = 'failed'): void {
    const next = afterCurrent(this.state);
    if (next) {
      if (!this.credits.checkCredit()) return this.holdForCredit(why);
      return this.enter(next.queue, next.currentIndex);
    }
    const { queue, currentIndex } = this.state;
    const pick = this.autoDjRuns() ? this.pick(this.state.favoriteSongs, queue, this.random) : undefined;
    if (pick) return this.enter([pick], 0, true);
    this.halt(queue.filter((_, k) => k !== currentIndex));
  }

  private onError(): void {
    const code = this.audio.error?.code ?? 0;
    this.set({ isPlaying: false });
    this.restoreVolume();
    if (this.state.radio) return this.station.onError(code);
    const song = this.loadedCurrent();
    if (!song) return;
    if (song.source !== 'local' && code === MEDIA_ERR_SRC_NOT_SUPPORTED && !this.flacAlbums.has(flacKey(song))) {
      this.flacAlbums.add(flacKey(song));
      return this.reload();
    }
    this.advance('failed');
  }

  private retryStalled(): void {
    this.set({ reconnecting: true });
    if (this.state.radio) return this.station.reopen();
    // The reload picks the song up where it stopped, not from its start.
    if (this.loadedKey !== null) this.parked = { key: this.loadedKey, time: this.position() };
    this.stallReload = true;
    this.reload();
  }

  // --- preferences ------------------------------------------------------------------------

  private schedulePrefs(): void {
    clearTimeout(this.prefsTimer);
    this.prefsTimer = setTimeout(() => this.writePrefs(), PREFS_WRITE_DELAY_MS);
  }

  private writePrefs(): void {
    clearTimeout(this.prefsTimer);
    this.prefsTimer = undefined;
    const { volume, muted, repeat } = this.state;
    try {
      this.prefs.write({ volume, muted, repeat });
    } catch {
      // Preferences are a convenience.
    }
  }
}
