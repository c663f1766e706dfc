// Internet stations on the shared audio element: always through a fresh proxied
// connection, retried a few times when the connection fails, and when it fails for good,
// handed back with the reason in the user's words.
import { isRouted } from './audio_routing';
import { MEDIA_ERR_SRC_NOT_SUPPORTED, type AudioLike, type Station } from './player_types';

export const RADIO_RETRIES = 3;
export const RADIO_RETRY_STEP_MS = 500;

export type StationStatus = { reconnecting?: boolean; isPlaying?: boolean };

export type StationHost = {
  audio: AudioLike;
  /** The address to open for the station's stream; new on every call. */
  playableUrl(streamUrl: string): string;
  report(status: StationStatus): void;
  /** Why the station failed, asked by opening this address once more. */
  explain(openUrl: string): Promise<string>;
  /** The station failed for good, for this reason. */
  failed(station: Station, message: string): void;
};

export class StationPlayback {
  private station: Station | null = null;
  private retries = 0;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  /** Grows with every start and stop, so a late play refusal of an old one is ignored. */
  private generation = 0;

  constructor(private readonly host: StationHost) {}

  get retrying(): boolean {
    return this.retryTimer !== undefined;
  }

  start(station: Station): void {
    this.stop();
    this.station = station;
    // The proxy's answer is played as it comes and the visualizer does not read stations, but
    // an element routed through Web Audio plays only what the page may read: the proxy
    // answers this page's origin.
    this.host.audio.crossOrigin = isRouted(this.host.audio) ? 'anonymous' : null;
    this.open();
  }

  /** A new connection to the same station. */
  reopen(): void {
    if (this.station) this.open();
  }

  stop(): void {
    this.cancelRetry();
    this.retries = 0;
    this.station = null;
    this.generation++;
  }

  cancelRetry(): void {
    clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
  }

  /** The stream is actually playing: the failures so far are forgotten. */
  onPlaying(): void {
    this.retries = 0;
  }

  onError(code: number): void {
    if (!this.station || this.retrying) return;
    if (code !== MEDIA_ERR_SRC_NOT_SUPPORTED && this.retries < RADIO_RETRIES) {
      this.retries++;
      this.host.report({ reconnecting: true });
      this.retryTimer = setTimeout(() => {
        this.retryTimer = undefined;
        this.reopen();
      }, this.retries * RADIO_RETRY_STEP_MS);
      return;
    }
    this.retries = 0;
    this.host.report({ reconnecting: false, isPlaying: false });
    const station = this.station;
    const generation = this.generation;
    void this.host.explain(this.host.playableUrl(station.url)).then((message) => {
      if (generation === this.generation && this.station === station) this.host.failed(station, message);
    });
  }

  private open(): void {
    const { audio } = this.host;
    const generation = ++this.generation;
    audio.src = this.host.playableUrl(this.station!.url);
    audio.load();
    audio.play().catch(() => {
      if (generation === this.generation) this.host.report({ isPlaying: false });
    });
  }
}
