// The lyrics of the current song, fetched once per song however many parts of the screen
// show them (the now-playing bar, the lyrics panel, the screensaver). Nothing is fetched
// while nobody is listening; a song change cancels the fetch for the song before.
import type { Lyrics } from '../library/types';
import type { PlayerEngine } from './player_engine';
import { songKey } from './queue_rules';

export type CurrentLyrics = {
  /** The songKey of the song these are for; null with nothing current. */
  key: string | null;
  loading: boolean;
  /** None when the song has none, or they could not be had. */
  lyrics: Lyrics | null;
};

const NONE: CurrentLyrics = Object.freeze({ key: null, loading: false, lyrics: null });

type PlayerView = Pick<PlayerEngine, 'subscribe' | 'getSnapshot'>;

export class CurrentLyricsStore {
  private snapshot: CurrentLyrics = NONE;
  private readonly listeners = new Set<() => void>();
  private unfollow: (() => void) | null = null;
  private fetching: AbortController | null = null;

  constructor(private readonly player: PlayerView) {}

  readonly getSnapshot = (): CurrentLyrics => this.snapshot;

  readonly subscribe = (listener: () => void): (() => void) => {
    const own = () => listener();
    this.listeners.add(own);
    if (!this.unfollow) {
      this.unfollow = this.player.subscribe(() => this.follow());
      this.follow();
    }
    return () => {
      this.listeners.delete(own);
      if (this.listeners.size > 0) return;
      this.unfollow?.();
      this.unfollow = null;
      // A fetch nobody waits for stops; what was fetched stays for the next listener.
      if (this.fetching) this.cancel(NONE);
    };
  };

  private follow(): void {
    const { current, client, localClient } = this.player.getSnapshot();
    const key = current ? songKey(current) : null;
    if (key === this.snapshot.key) return;
    if (!current || !key) return this.cancel(NONE);
    const fetching = new AbortController();
    this.cancel({ key, loading: true, lyrics: null });
    this.fetching = fetching;
    const opts = { signal: fetching.signal };
    const ask =
      current.source === 'local' && localClient
        ? localClient.getLyrics(current, opts)
        : client
          ? client.getLyrics(current, opts)
          : Promise.resolve(null);
    const settle = (lyrics: Lyrics | null) => {
      if (this.fetching !== fetching) return;
      this.fetching = null;
      this.publish({ key, loading: false, lyrics });
    };
    ask.then(settle, () => settle(null));
  }

  private cancel(next: CurrentLyrics): void {
    this.fetching?.abort();
    this.fetching = null;
    this.publish(next);
  }

  private publish(next: CurrentLyrics): void {
    this.snapshot = next;
    for (const listener of [...this.listeners]) listener();
  }
}

const stores = new WeakMap<PlayerView, CurrentLyricsStore>();

/** The one lyrics store of a player. */
export function currentLyricsOf(player: PlayerView): CurrentLyricsStore {
  let store = stores.get(player);
  if (!store) {
    store = new CurrentLyricsStore(player);
    stores.set(player, store);
  }
  return store;
}
