// The first launch fetches every cover once, so the art caches fill before guests browse.
// One run per page at a time; the flags in storage keep it from ever running twice.
import { fetchWithTimeout } from '../foundation/fetch';
import { createListeners } from '../foundation/listeners';
import { storedWarmupArtDismissed, storedWarmupArtDone } from '../foundation/settings';
import type { MergedLibraryClient } from '../library/merged_library_client';

export const WARMUP_DELAY_MS = 1200;
const FETCHERS = 4;
const ALL = 100_000;
const COVER_SIZE = 300;

export type WarmupView =
  | { phase: 'hidden' }
  | { phase: 'waiting' }
  | { phase: 'running'; done: number; total: number }
  | { phase: 'finished' }
  | { phase: 'failed'; error: string };

export const ART_WARMUP_FAILED = "Album art couldn't be fetched. It will be tried again at the next start.";

type Client = Pick<MergedLibraryClient, 'getAllAlbums' | 'getArtists' | 'getCoverUrl'>;

export class ArtWarmup {
  private view: WarmupView = { phase: 'hidden' };
  private readonly listeners = createListeners('art warm-up');
  private client: Client | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  /** Cancels the run in flight; its fetchers stop after their current item. */
  private cancelRun: (() => void) | null = null;

  readonly getSnapshot = (): WarmupView => this.view;
  readonly subscribe = this.listeners.subscribe;

  private set(view: WarmupView): void {
    this.view = view;
    this.listeners.notify();
  }

  /** Starts the warm-up for this client unless it was done or dismissed before. */
  begin(client: Client): void {
    if (this.client === client) return;
    this.stop();
    this.client = client;
    if (storedWarmupArtDone.read() || storedWarmupArtDismissed.read()) return;
    this.set({ phase: 'waiting' });
    this.timer = setTimeout(() => void this.run(), WARMUP_DELAY_MS);
  }

  /** After the art cache was cleared: forget both flags and run again at once. */
  restart(): void {
    storedWarmupArtDone.write(false);
    storedWarmupArtDismissed.write(false);
    this.stopRun();
    if (!this.client) return;
    this.set({ phase: 'waiting' });
    void this.run();
  }

  /** "Cancel": stop after the current covers and never offer it again. */
  cancel(): void {
    this.stopRun();
    storedWarmupArtDismissed.write(true);
    this.set({ phase: 'hidden' });
  }

  /** "Got it" and the close button. */
  dismiss(): void {
    if (this.view.phase === 'running') return;
    this.stopRun();
    storedWarmupArtDismissed.write(true);
    this.set({ phase: 'hidden' });
  }

  stop(): void {
    this.stopRun();
    this.client = null;
    if (this.view.phase !== 'hidden') this.set({ phase: 'hidden' });
  }

  private stopRun(): void {
    clearTimeout(this.timer);
    this.cancelRun?.();
    this.cancelRun = null;
  }

  private async run(): Promise<void> {
    const client = this.client;
    if (!client) return;
    let cancelled = false;
    const controller = new AbortController();
    this.cancelRun = () => {
      cancelled = true;
      controller.abort();
    };
    const signal = controller.signal;
    try {
      const [albums, artists] = await Promise.all([
        client.getAllAlbums('alphabeticalByName', {}, ALL, { signal }).catch(() => []),
        client.getArtists({ signal }).catch(() => []),
      ]);
      if (cancelled) return;
      const ids = [...albums.flatMap((a) => (a.coverArt ? [a.coverArt] : [])), ...artists.map((a) => a.id)];
      let next = 0;
      let done = 0;
      this.set({ phase: 'running', done, total: ids.length });
      const fetcher = async () => {
        while (!cancelled && next < ids.length) {
          const url = client.getCoverUrl(ids[next++], COVER_SIZE);
          if (url) {
            try {
              await (await fetchWithTimeout(url, { signal })).arrayBuffer();
            } catch {
              // A cover that cannot be had now is counted all the same.
            }
          }
          if (cancelled) return;
          this.set({ phase: 'running', done: ++done, total: ids.length });
        }
      };
      await Promise.all(Array.from({ length: Math.min(FETCHERS, ids.length) }, fetcher));
      if (cancelled) return;
      storedWarmupArtDone.write(true);
      this.set({ phase: 'finished' });
    } catch {
      if (!cancelled) this.set({ phase: 'failed', error: ART_WARMUP_FAILED });
    } finally {
      if (!cancelled) this.cancelRun = null;
    }
  }
}
