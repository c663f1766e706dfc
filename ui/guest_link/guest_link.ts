// The kiosk's half of the guest queue: every 800 ms it takes the songs and requests phones
// left at the guest queue server, applies them to the player, and publishes the player's
// state for the phones. A stopped link applies nothing from requests still in flight.
import type { Song } from '../library/types';
import type { PlayerOperations, PlayerState } from '../playback/player_types';
import type { PublishedStation, Station } from '../radio/stations';
import type { Control, GuestQueueClient, PendingSong } from './guest_queue_client';

export const TICK_MS = 800;
/** Queue entries published at most: any queue length fits the server's body limit. */
export const PUBLISHED_ENTRIES = 100;

const SONG_FIELDS = ['id', 'title', 'artist', 'artistId', 'album', 'albumId', 'coverArt', 'duration', 'track', 'addedBy'] as const;

/** A guest's song as the player takes it. */
export function songFromServer(p: PendingSong): Song {
  const song: Record<string, unknown> = {};
  for (const k of [...SONG_FIELDS, 'source'] as const) if (p[k] !== undefined && p[k] !== null) song[k] = p[k];
  if (song.source === 'local') song.localId = song.id;
  return song as Song;
}

/** A player's song as the phones see it. */
export function songToServer(s: Song): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of SONG_FIELDS) if (s[k] !== undefined) out[k] = s[k];
  out.source = s.source ?? 'navidrome';
  return out;
}

export type PublishedState = {
  items: Record<string, unknown>[];
  /** The queue position of the first of `items`, and the whole queue's length. */
  itemsOffset: number;
  itemsTotal: number;
  current: Record<string, unknown> | null;
  positionMs: number;
  volume: number;
  playing: boolean;
  muted: boolean;
  currentStarred: boolean;
  radio: { id: string; name: string; genre: string } | null;
  stations: PublishedStation[];
  radioEnabled: boolean;
};

export function publishedState(s: PlayerState, positionSec: number, radioEnabled: boolean, stations: () => PublishedStation[]): PublishedState {
  const radio = s.radio;
  // A window from the current song on; the phones say how many more follow.
  const offset = s.queue.length <= PUBLISHED_ENTRIES ? 0 : Math.max(0, Math.min(s.currentIndex, s.queue.length - PUBLISHED_ENTRIES));
  return {
    items: s.queue.slice(offset, offset + PUBLISHED_ENTRIES).map(songToServer),
    itemsOffset: offset,
    itemsTotal: s.queue.length,
    current: radio || !s.current ? null : songToServer(s.current),
    positionMs: Math.round((Number.isFinite(positionSec) ? positionSec : 0) * 1000),
    volume: Math.round(s.volume * 100),
    playing: s.isPlaying,
    muted: s.muted,
    currentStarred: !radio && !!s.current && s.favoriteIds.has(s.current.id),
    radio: radio ? { id: radio.id, name: radio.name, genre: radio.genre } : null,
    stations: radioEnabled ? stations() : [],
    radioEnabled,
  };
}

export type LinkPlayer = Pick<
  PlayerOperations,
  'addToQueue' | 'togglePlay' | 'next' | 'prev' | 'seek' | 'setVolume' | 'toggleMute' | 'toggleStarSong' | 'removeFromQueue' | 'playRadio' | 'stopRadio'
> & { getSnapshot(): PlayerState; position(): number };

export type LinkDeps = {
  client: Pick<GuestQueueClient, 'getInfo' | 'getPending' | 'getControls' | 'publishState' | 'getRadioStation'>;
  player: LinkPlayer;
  radioEnabled: () => boolean;
  stations: () => PublishedStation[];
  /** The station catalogue: presets, favourites, custom stations. */
  findStation: (id: string) => Station | undefined;
};

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** The key a phone names a queue entry by (as the published items carry source and id). */
export const entryKey = (s: Song) => `${s.source ?? 'navidrome'}:${s.id}`;

/**
 * The entry a phone's remove means. A phone's view can be a second old and every song change
 * shifts the indexes: with a key, the entry at the index must carry it, else the one entry
 * that does; an ambiguous or missing match removes nothing. Without a key (an older page),
 * the index alone.
 */
export function removalIndex(queue: readonly Song[], index: number, key: unknown): number | null {
  if (typeof key !== 'string') return index >= 0 && index < queue.length ? index : null;
  if (queue[index] && entryKey(queue[index]) === key) return index;
  const matches = queue.flatMap((s, i) => (entryKey(s) === key ? [i] : []));
  return matches.length === 1 ? matches[0] : null;
}

export class GuestLink {
  private running = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  // The last guest song applied, by the server's number for it in its run `epoch`.
  private applied = 0;
  private epoch = '';

  constructor(private readonly deps: LinkDeps) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    void this.deps.client.getInfo();
    void this.tick();
    this.timer = setInterval(() => void this.tick(), TICK_MS);
  }

  stop(): void {
    this.running = false;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  async tick(): Promise<void> {
    const { client, player } = this.deps;
    const { songs, epoch } = await client.getPending(this.applied, this.epoch);
    if (!this.running) return;
    if (epoch && epoch !== this.epoch) {
      // A new run of the server numbers its songs from 1 again.
      this.epoch = epoch;
      this.applied = 0;
    }
    // Ticks overlap: a song two answers both carry is applied once, by its number.
    const fresh = songs.filter((p) => typeof p.seq !== 'number' || p.seq > this.applied);
    for (const p of fresh) if (typeof p.seq === 'number') this.applied = Math.max(this.applied, p.seq);
    if (fresh.length > 0) player.addToQueue(fresh.map(songFromServer));
    const controls = await client.getControls();
    if (!this.running) return;
    for (const c of controls) this.apply(c);
    await client.publishState(publishedState(player.getSnapshot(), player.position(), this.deps.radioEnabled(), this.deps.stations));
  }

  /** One phone request; a value of the wrong type is dropped. */
  apply({ action, value, key }: Control): void {
    const { player } = this.deps;
    switch (action) {
      case 'play_pause':
        return player.togglePlay();
      case 'next':
        return player.next();
      case 'prev':
        return player.prev();
      case 'seek':
        if (isNumber(value)) player.seek(value);
        return;
      case 'set_volume':
        if (isNumber(value)) player.setVolume(Math.min(1, Math.max(0, value / 100)));
        return;
      case 'toggle_mute':
        return player.toggleMute();
      case 'star': {
        const current = player.getSnapshot().current;
        if (current) void player.toggleStarSong(current);
        return;
      }
      case 'remove': {
        if (!isNumber(value) || !Number.isInteger(value)) return;
        const at = removalIndex(player.getSnapshot().queue, value, key);
        if (at !== null) player.removeFromQueue(at);
        return;
      }
      case 'play_radio': {
        // Only ever an id looked up in the catalogue or asked of the server, never an address.
        if (typeof value !== 'string' || value === '') return;
        const known = this.deps.findStation(value);
        if (known) return player.playRadio(known);
        void this.deps.client.getRadioStation(value).then((station) => {
          if (station && this.running) player.playRadio(station);
        });
        return;
      }
      case 'stop_radio':
        return player.stopRadio();
    }
  }
}
