// The kiosk's one player: the play queue under jukebox rules, the single audio element,
// the transport, internet stations, scrobbling and the charging of coin-op credits.
// Plain TypeScript; React reads it through subscribe/getSnapshot.
import { inDiscOrder } from '../library/discs';
import type { Song } from '../library/types';
import { isRouted } from './audio_routing';
import { PlayerCore, positive, RESTART_AFTER_S } from './player_core';
import type { LocalStreamClient, PlaybackPoint, PlayerClient, PlayerOperations, Station } from './player_types';
import { afterCurrent, currentOf, moveGroup, moveItem, removeMany, removeOne, shuffle } from './queue_rules';

const listOf = (songs: Song | readonly Song[]): Song[] => (Array.isArray(songs) ? [...songs] : [songs as Song]);
const clampIndex = (i: number, length: number) =>
  Math.min(length - 1, Math.max(0, Number.isFinite(i) ? Math.trunc(i) : 0));

export class PlayerEngine extends PlayerCore implements PlayerOperations {
  readonly setClient = (client: PlayerClient | null): void => {
    this.set({ client });
    void this.refreshFavorites();
  };

  readonly setLocalClient = (localClient: LocalStreamClient | null): void => {
    this.set({ localClient });
  };

  readonly playQueue = (songs: readonly Song[], startIndex = 0): void => {
    if (songs.length === 0 || !this.credits.checkCredit()) return;
    this.enter([...songs], clampIndex(startIndex, songs.length));
  };

  /**
   * Appends. With nothing current (an empty queue, or one that ran dry) the queue starts,
   * when there is credit for it; otherwise the songs wait for a coin.
   */
  readonly addToQueue = (songs: Song | readonly Song[]): void => {
    const added = listOf(songs);
    if (added.length === 0) return;
    const queue = [...this.state.queue, ...added];
    if (this.state.current) return this.set({ queue });
    this.startQueue(queue);
  };

  readonly addToQueueAndPlay = (songs: readonly Song[], offset = 0): void => {
    if (songs.length === 0 || !this.credits.checkCredit()) return;
    const old = this.state.queue;
    this.startInstead([...old, ...songs], old.length + clampIndex(offset, songs.length));
  };

  readonly playNext = (songs: Song | readonly Song[]): void => {
    const added = listOf(songs);
    if (added.length === 0) return;
    const queue = [...this.state.queue];
    queue.splice(this.state.currentIndex + 1, 0, ...added);
    this.set({ queue });
  };

  /** Removing the current entry starts the next one, which needs credit like any start. */
  readonly removeFromQueue = (index: number): void => {
    const edit = removeOne(this.state, index);
    if (edit?.outcome !== 'next' || this.credits.checkCredit()) return this.applyEdit(edit);
    this.halt(edit.queue);
    this.held = 'queue';
  };

  readonly removeFromQueueMany = (indexes: readonly number[]): void =>
    this.applyEdit(removeMany(this.state, indexes));

  readonly moveQueueItem = (from: number, to: number): void => {
    const moved = moveItem(this.state, from, to);
    if (moved) this.set(moved);
  };

  readonly moveQueueGroup = (indexes: readonly number[], target: number): void => {
    const moved = moveGroup(this.state, indexes, target);
    if (moved) this.set(moved);
  };

  readonly playFromIndex = (index: number): void => {
    if (!this.credits.checkCredit() || currentOf(this.state.queue, index) === null) return;
    this.startInstead(this.state.queue, index);
  };

  readonly clearQueue = (): void => this.halt([]);

  readonly playRadio = (station: Station): void => {
    this.restoreVolume();
    this.set({ reconnecting: false, duration: 0 });
    const token = ++this.frameToken;
    if (this.state.radio?.id === station.id) {
      // Cleared now and set again on the next frame, so the station starts over.
      this.station.stop();
      this.set({ radio: null });
      this.nextFrame(() => token === this.frameToken && this.setStation(station));
      return;
    }
    this.setStation(station);
  };

  private setStation(station: Station): void {
    this.loadSeq++;
    this.park();
    this.set({ radio: { ...station }, radioError: null, radioErrorId: null, duration: 0 });
    this.station.start(station);
    this.watchdog.restart(`station\0${station.id}`, true);
  }

  /**
   * Picks up where a restart found playback (see `playbackPoint`): the cut-off song from
   * where it stood, or the station that was on, with the queue waiting behind it.
   */
  readonly resume = (point: PlaybackPoint): void => {
    if (!point.radio) return this.resumeSong(point);
    const { queue, currentIndex } = point;
    if (queue.length > 0) this.waitInLine(queue, currentOf(queue, currentIndex) ? currentIndex : 0);
    this.playRadio(point.radio);
  };

  readonly stopRadio = (): void => {
    this.frameToken++;
    this.audio.pause();
    this.station.stop();
    this.set({ radio: null, radioError: null, radioErrorId: null, reconnecting: false });
  };

  readonly startParty = (): void => {
    if (this.held) return this.resumeHeld();
    const { queue, currentIndex, current } = this.state;
    if (!current && queue.length > 0) return this.startQueue(queue);
    if (!this.credits.checkCredit()) return;
    if (queue.length > 0) {
      if (currentIndex === 0) return this.loadedCurrent() ? this.playElement() : this.reload();
      return this.enter(queue, 0);
    }
    if (this.settings().autoDj === true && this.state.favoriteSongs.length > 0) return this.startAutoDj();
    void this.playRandomAlbum();
  };

  private async playRandomAlbum(): Promise<void> {
    const client = this.state.client;
    if (!client) return;
    try {
      const [album] = await client.getAlbumList('random', 1);
      if (!album) return;
      // In the order the album screen lists them.
      const songs = inDiscOrder((await client.getAlbum(album.id)).song ?? []);
      // Whatever was queued meanwhile wins over the random pick.
      if (songs.length === 0 || this.state.client !== client || this.state.queue.length > 0) return;
      this.enter(songs, 0);
    } catch {
      // Nothing to start; the button can be pressed again.
    }
  }

  readonly togglePlay = (): void => {
    const { radio, current, queue, isPlaying } = this.state;
    if (radio) {
      if (!this.audio.paused) return this.audio.pause();
      return this.state.radioError !== null ? this.station.reopen() : this.playElement();
    }
    if (this.held) return this.resumeHeld();
    // Starting a queue that was held back is a start like any other.
    if (!current && queue.length > 0) return this.startQueue(queue);
    if (current && isPlaying) {
      this.set({ reconnecting: false });
      this.restoreVolume();
      return this.audio.pause();
    }
    if (current) {
      this.restoreVolume();
      // After a station the element still holds the station's stream.
      return this.loadedCurrent() ? this.playElement() : this.reload();
    }
    if (this.settings().autoDj === true && this.state.favoriteSongs.length > 0) this.startAutoDj();
  };

  readonly next = (): void => {
    this.dropStation();
    const { queue, isPlaying } = this.state;
    const following = queue.length > 1 || this.autoDjRuns();
    if (this.crossfadeSec() > 0 && !this.credits.isCoinLocked() && isPlaying && this.loadedCurrent() && following) {
      if (this.fade.fadingOut) return;
      return this.fade.manualSkip(() => this.skip());
    }
    this.restoreVolume();
    this.skip();
  };

  private skip(): void {
    if (!this.credits.checkCredit()) return this.restoreVolume();
    this.set({ reconnecting: false });
    const { queue, currentIndex } = this.state;
    if (queue.length === 0 || currentIndex < 0) return this.restoreVolume();
    const next = afterCurrent(this.state);
    if (next) return this.enter(next.queue, next.currentIndex);
    const pick = this.autoDjRuns() ? this.pick(this.state.favoriteSongs, queue, this.random) : undefined;
    if (!pick) return this.restoreVolume();
    this.enter([pick], 0, true);
  }

  readonly prev = (): void => {
    this.dropStation();
    this.restoreVolume();
    if (this.position() > RESTART_AFTER_S && !this.credits.isCoinLocked()) {
      this.audio.currentTime = 0;
      return this.positionMoved();
    }
    const { queue, currentIndex, current } = this.state;
    if (!this.credits.checkCredit() || queue.length === 0 || !current) return;
    const previous = currentIndex > 0 ? currentIndex - 1 : queue.length - 1;
    if (previous !== currentIndex) this.enter(queue, previous);
  };

  readonly seek = (seconds: number): void => {
    if (this.state.radio || this.credits.isCoinLocked()) return;
    this.restoreVolume();
    const song = this.loadedCurrent();
    if (!song || this.audio.readyState < 1 || !Number.isFinite(seconds)) return;
    const length = positive(this.audio.duration) || positive(song.duration);
    if (length <= 0) return;
    const target = Math.min(length, Math.max(0, seconds));
    try {
      this.audio.currentTime = target;
    } catch {
      return;
    }
    this.lastSeekAt = this.now();
    this.positionMoved();
  };

  readonly setVolume = (volume: number): void => {
    if (typeof volume !== 'number' || !Number.isFinite(volume)) return;
    const v = Math.min(1, Math.max(0, volume));
    this.set({ volume: v, muted: v > 0 ? false : this.state.muted });
    this.applyGain();
  };

  readonly toggleMute = (): void => {
    this.set({ muted: !this.state.muted });
    this.applyGain();
  };

  /** A running fade reads the volume as it goes; otherwise it applies at once. */
  private applyGain(): void {
    if (!this.fade.busy) this.audio.volume = this.gain();
  }

  readonly cycleRepeat = (): void => {
    const order = { off: 'all', all: 'one', one: 'off' } as const;
    this.set({ repeat: order[this.state.repeat] });
  };

  readonly toggleShuffle = (): void => {
    const { shuffleOn, queue, current, currentIndex } = this.state;
    if (shuffleOn) return this.set({ shuffleOn: false });
    if (current) {
      const rest = shuffle(
        queue.filter((_, k) => k !== currentIndex),
        this.random,
      );
      return this.set({ shuffleOn: true, queue: [current, ...rest], currentIndex: 0 });
    }
    this.set({ shuffleOn: true });
    if (queue.length > 0) this.startQueue(shuffle(queue, this.random));
  };

  readonly setAudioCors = (on: boolean): void => {
    if (on === this.audioCors) return;
    this.audioCors = on;
    // Stations always open without it; songs pick it up when they load.
    if (this.state.radio) return;
    this.audio.crossOrigin = on || isRouted(this.audio) ? 'anonymous' : null;
    if (this.loadedKey !== null) this.reload();
  };

  readonly refreshFavorites = (): Promise<void> => this.favorites.refresh();
  readonly toggleStarSong = (song: Song): Promise<void> => this.favorites.toggleSong(song);
  readonly toggleStarAlbum = (albumId: string): Promise<void> => this.favorites.toggleAlbum(albumId);
  readonly toggleStarArtist = (artistId: string): Promise<void> => this.favorites.toggleArtist(artistId);
}
