// What sign-in produced, for the life of the page: the clients the screens and the player
// use, the first-scan flag, and the one watcher of the local library's scans, its own and
// those the host starts by itself when the music folder changes. Screens reload when
// `revision` grows.
import { fetchWithTimeout } from '../foundation/fetch';
import { storedLocalChoice } from '../foundation/settings';
import { followAliases } from '../library/id_aliases';
import { LocalServerError, type LocalLibraryClient } from '../library/local_library_client';
import { MergedLibraryClient } from '../library/merged_library_client';
import { trimTrailingSlashes, type MusicServerClient } from '../library/music_server_client';
import type { LocalLibrary, LocalScanStatus } from '../library/types';
import type { PlayerEngine } from '../playback/player_engine';

export const NOT_RESPONDING = 'The Local Library server is not responding.';
/** Past this, a long first scan no longer keeps the library out of reach. */
export const FIRST_SCAN_PATIENCE_MS = 300_000;
const POLL_MS = 1200;
/**
 * Between scans, how often the host is asked whether it scanned by itself (music copied
 * into the folder, a drive put back): a few bytes, where the catalogue is megabytes.
 */
export const WATCH_MS = 3000;
/** How often a folder that could not be scanned (a drive pulled out) is tried again. */
export const RESCAN_FAILED_MS = 15_000;
const FIRST_SCAN_POLL_MS = 1000;
const CORS_CHECK_TIMEOUT_MS = 5000;

export type ScanView = {
  phase: 'idle' | 'scanning' | 'failed' | 'done';
  albums: number;
  songs: number;
  /** Why the last scan or status request failed. */
  error: string | null;
  /** A retry's scan request is on its way. */
  retrying: boolean;
};

export type SessionSnapshot = {
  /** The start-up is still trying to sign in by itself, as before a restart. */
  starting: boolean;
  /** Why signing in by itself has not worked yet while it keeps trying; null otherwise. */
  startTrouble: string | null;
  merged: MergedLibraryClient | null;
  local: LocalLibraryClient | null;
  firstScan: boolean;
  /** Grows each time the local library finished scanning. */
  revision: number;
  scan: ScanView;
};

export type SignIn = { server?: MusicServerClient | null; local?: LocalLibraryClient | null };

const IDLE_SCAN: ScanView = { phase: 'idle', albums: 0, songs: 0, error: null, retrying: false };

/** True when each base's "/rest/ping" answers a cross-origin request, whatever its status. */
export async function audioMayLoadCrossOrigin(bases: string[]): Promise<boolean> {
  const pings = bases.map((base) => {
    const root = trimTrailingSlashes(base).replace(/\/rest$/, '');
    return fetchWithTimeout(`${root}/rest/ping`, { mode: 'cors', cache: 'no-store' }, CORS_CHECK_TIMEOUT_MS).then(
      () => true,
      () => false,
    );
  });
  return (await Promise.all(pings)).every(Boolean);
}

const countsOf = (library: LocalLibrary) => ({ albums: library.albums.length, songs: library.songs.length });
const failureText = (e: unknown) => (e instanceof LocalServerError ? e.message : NOT_RESPONDING);

export class LibrarySession {
  private snapshot: SessionSnapshot = {
    starting: true,
    startTrouble: null,
    merged: null,
    local: null,
    firstScan: false,
    revision: 0,
    scan: IDLE_SCAN,
  };
  private readonly listeners = new Set<() => void>();
  private pollTimer: ReturnType<typeof setTimeout> | undefined;
  private watchTimer: ReturnType<typeof setTimeout> | undefined;
  private scanStartedAt = 0;
  /** Each scan run's polls carry their generation; a newer run silences older ones. */
  private generation = 0;
  /** A scan is being followed to its end; the watch between scans waits meanwhile. */
  private following = false;
  /** The host's count of ended scans when its catalogue was last taken in. */
  private seenScans: number | null = null;
  /** The last scan asked for found the host busy with another: its folder may not be ours. */
  private askedWhileBusy = false;
  private stopped = false;

  constructor(
    private readonly engine: Pick<PlayerEngine, 'setClient' | 'setLocalClient' | 'setAudioCors' | 'refreshFavorites'>,
    private readonly now: () => number = () => Date.now(),
  ) {}

  readonly getSnapshot = (): SessionSnapshot => this.snapshot;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(patch: Partial<SessionSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private updateScan(patch: Partial<ScanView>): void {
    this.update({ scan: { ...this.snapshot.scan, ...patch } });
  }

  /** The start-up's own sign-in attempt is over: the sign-in screen may show. */
  finishStarting(): void {
    if (this.snapshot.starting) this.update({ starting: false });
  }

  noteStartTrouble(text: string | null): void {
    if (this.snapshot.startTrouble !== text) this.update({ startTrouble: text });
  }

  /** Builds the clients after a successful sign-in and hands them to the player. */
  async signIn({ server = null, local = null }: SignIn): Promise<void> {
    if (!server && !local) return;
    const merged = new MergedLibraryClient(server);
    const localBase = local ? await local.getBase() : '';
    // Which ids are local before this sign-in's scan ends (a library the host already
    // holds); without an answer the server's library stays on screen.
    if (local) merged.attachLocal(localBase, await local.getLibrary().catch(() => null));
    this.engine.setClient(merged);
    this.engine.setLocalClient(local);
    const bases = [server?.config.url ?? '', localBase].filter((b) => b !== '');
    void audioMayLoadCrossOrigin(bases).then((ok) => {
      if (!this.stopped) this.engine.setAudioCors(ok);
    });
    this.update({ merged, local, firstScan: !server && !!local });
    if (local) {
      void this.startScan();
      this.scheduleWatch();
    }
  }

  /**
   * Scans the stored folder and watches the scan until it ends. A quiet scan (trying a
   * failed folder again by itself) keeps the failure on screen until it succeeds.
   */
  async startScan(quiet = false): Promise<void> {
    const local = this.snapshot.local;
    if (!local) return;
    const path = storedLocalChoice.read().path;
    if (!path) {
      this.update({ firstScan: false });
      return;
    }
    const generation = ++this.generation;
    clearTimeout(this.pollTimer);
    this.following = true;
    this.scanStartedAt = this.now();
    if (!quiet) this.updateScan({ phase: 'scanning', error: null });
    let started: boolean;
    try {
      started = await local.scan(path);
    } catch (e) {
      if (generation === this.generation) this.failed(generation, failureText(e));
      return;
    }
    if (generation !== this.generation || this.stopped) return;
    this.askedWhileBusy = !started;
    this.schedulePoll(generation, 0);
  }

  /**
   * The scan failed: said on screen, and tried again by itself every little while. When
   * the library server still holds the catalogue found before (a drive pulled out), that
   * catalogue stays browsable behind the warning instead of the first-scan screen.
   */
  private failed(generation: number, error: string, library?: LocalLibrary): void {
    this.following = false;
    const counts = library ? countsOf(library) : {};
    const kept = library !== undefined && library.songs.length > 0 && this.snapshot.scan.phase !== 'failed';
    this.updateScan({ ...counts, phase: 'failed', error });
    if (kept) {
      this.snapshot.merged?.setLocalIds(library);
      this.update({ revision: this.snapshot.revision + 1, firstScan: false });
    }
    if (this.stopped) return;
    this.pollTimer = setTimeout(() => {
      if (generation === this.generation && !this.stopped) void this.startScan(true);
    }, RESCAN_FAILED_MS);
  }

  /** The first-scan screen's "Retry scan". */
  async retryScan(): Promise<void> {
    if (this.snapshot.scan.retrying) return;
    this.updateScan({ retrying: true });
    try {
      await this.startScan();
    } finally {
      this.updateScan({ retrying: false });
    }
  }

  private schedulePoll(generation: number, delay: number): void {
    this.pollTimer = setTimeout(() => void this.poll(generation), delay);
  }

  /** While a scan runs, only its status is asked for; the catalogue is read once it ends. */
  private async poll(generation: number): Promise<void> {
    const local = this.snapshot.local;
    if (!local || generation !== this.generation || this.stopped) return;
    let status: LocalScanStatus;
    try {
      status = await local.getScanStatus();
    } catch {
      if (generation === this.generation) this.failed(generation, NOT_RESPONDING);
      return;
    }
    if (generation !== this.generation || this.stopped) return;
    if (!status.scanning) return this.finish(generation, status.generation);
    if (this.snapshot.scan.phase !== 'failed') this.updateScan({ songs: status.songs, albums: status.albums });
    if (this.snapshot.firstScan && this.now() - this.scanStartedAt > FIRST_SCAN_PATIENCE_MS) this.update({ firstScan: false });
    this.schedulePoll(generation, this.snapshot.firstScan ? FIRST_SCAN_POLL_MS : POLL_MS);
  }

  /** A scan has ended (`scans` ended in all): its catalogue is read once and taken in. */
  private async finish(generation: number, scans: number): Promise<void> {
    const local = this.snapshot.local;
    if (!local) return;
    let library: LocalLibrary;
    try {
      library = await local.getLibrary();
    } catch {
      if (generation === this.generation) this.failed(generation, NOT_RESPONDING);
      return;
    }
    if (generation !== this.generation || this.stopped) return;
    // Another scan began in between: that one is followed to its end.
    if (library.scanning) return this.schedulePoll(generation, POLL_MS);
    // The host was busy with another folder when ours was asked for: ask again, once.
    const path = storedLocalChoice.read().path;
    if (this.askedWhileBusy && path && library.root !== path) {
      this.askedWhileBusy = false;
      void this.startScan(true);
      return;
    }
    this.following = false;
    this.seenScans = scans;
    if (library.error !== null) return this.failed(generation, library.error, library);
    // Before the screens reload, so that what they read of play history holds no old id.
    await local.getAliases().then(followAliases, () => {});
    if (generation !== this.generation || this.stopped) return;
    this.updateScan({ ...countsOf(library), phase: 'done' });
    this.snapshot.merged?.setLocalIds(library);
    this.update({ revision: this.snapshot.revision + 1, firstScan: false });
    // Stars of local songs are only answered for scanned songs: the player's favourites,
    // read at sign-in before the scan, would otherwise stay empty after a restart.
    void this.engine.refreshFavorites().catch(() => {});
  }

  private scheduleWatch(): void {
    clearTimeout(this.watchTimer);
    if (!this.stopped) this.watchTimer = setTimeout(() => void this.watch(), WATCH_MS);
  }

  /**
   * Between scans: a scan the host ran by itself (the folder changed, went or came back)
   * is taken in as one asked for here, its catalogue read once it has ended.
   */
  private async watch(): Promise<void> {
    const local = this.snapshot.local;
    if (!local || this.stopped) return;
    if (!this.following) {
      try {
        const status = await local.getScanStatus();
        if (this.seenScans === null) this.seenScans = status.generation;
        if (!this.following && !this.stopped && !status.scanning && status.generation !== this.seenScans) {
          const generation = ++this.generation;
          clearTimeout(this.pollTimer);
          this.following = true;
          await this.finish(generation, status.generation);
        }
      } catch {
        // Unreachable now: the next scan asked for says so; the watch goes on.
      }
    }
    this.scheduleWatch();
  }

  stop(): void {
    this.stopped = true;
    clearTimeout(this.pollTimer);
    clearTimeout(this.watchTimer);
  }
}
