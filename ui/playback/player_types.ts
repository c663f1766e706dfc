// What the player works with and what it shows. The engine drives one audio element
// through the part of HTMLAudioElement below, so tests can hand it a stand-in.
import type { Features, PlayerPrefs, RepeatMode } from '../foundation/settings';
import type { LocalLibraryClient } from '../library/local_library_client';
import type { MergedLibraryClient } from '../library/merged_library_client';
import type { Song } from '../library/types';
import type { Station } from '../library/types';

export type { RepeatMode, Station };

/** The media error code for a source the element cannot play. */
export const MEDIA_ERR_SRC_NOT_SUPPORTED = 4;

export interface AudioLike {
  src: string;
  currentTime: number;
  readonly duration: number;
  volume: number;
  readonly paused: boolean;
  readonly ended: boolean;
  /** 1 (HAVE_METADATA) and above: the duration is known and seeking works. */
  readonly readyState: number;
  readonly error: { readonly code: number } | null;
  crossOrigin: string | null;
  preload: string;
  play(): Promise<void>;
  pause(): void;
  load(): void;
  removeAttribute(name: string): void;
  addEventListener(type: string, listener: () => void): void;
  removeEventListener(type: string, listener: () => void): void;
}

/** What the player asks of the music source (the merged client). */
export type PlayerClient = Pick<
  MergedLibraryClient,
  'getStreamUrl' | 'scrobble' | 'getStarred' | 'star' | 'unstar' | 'getAlbum' | 'getArtist' | 'getAlbumList' | 'getLyrics'
>;

/** What the player (and the lyrics of its current song) asks of the local library client. */
export type LocalStreamClient = Pick<LocalLibraryClient, 'getStreamUrlAsync' | 'getLyrics'>;

/** The coin-op side, as the credit system offers it. */
export type CreditGate = {
  /** May a song start now? Tells the guest to insert a coin when not. */
  checkCredit(): boolean;
  /** The same question, asked without telling anyone. */
  canStart(): boolean;
  /** Called after every change of the credits or of coin-op mode. */
  subscribe(listener: () => void): () => void;
  /** Songs are charged and gated. */
  isCoinLocked(): boolean;
  spend(amount?: number): void;
  recordSong(): void;
};

export type PlayerDeps = {
  audio: AudioLike;
  credits: CreditGate;
  client?: PlayerClient | null;
  localClient?: LocalStreamClient | null;
  /** The operator's settings, read afresh at each use. */
  settings?: () => Features;
  /** An Auto DJ pick; starting from an empty queue passes no queue. */
  pickAutoDjSong?: (favorites: readonly Song[], queue?: readonly Song[], random?: () => number) => Song | undefined;
  /** Counts a play of the song's album for the home shelves. */
  recordPlay?: (song: Song) => void;
  /** The address the element opens for a station's stream. */
  stationUrl?: (streamUrl: string) => string;
  /** Why a station failed, asked of the address it was opened at (the radio proxy). */
  explainStation?: (openUrl: string) => Promise<string>;
  prefs?: { read(): PlayerPrefs; write(prefs: PlayerPrefs): void };
  now?: () => number;
  random?: () => number;
  /** Runs the callback on the next display frame. */
  nextFrame?: (callback: () => void) => void;
};

export type PlayerState = {
  client: PlayerClient | null;
  localClient: LocalStreamClient | null;
  queue: readonly Song[];
  /** -1 when nothing is current. */
  currentIndex: number;
  current: Song | null;
  isPlaying: boolean;
  /** A stall or station retry is under way. */
  reconnecting: boolean;
  /** Seconds; 0 when unknown and for stations. The position is not here: see `position()`. */
  duration: number;
  volume: number;
  muted: boolean;
  repeat: RepeatMode;
  shuffleOn: boolean;
  autoDj: boolean;
  favoriteSongs: readonly Song[];
  favoriteIds: ReadonlySet<string>;
  favoriteAlbumIds: ReadonlySet<string>;
  favoriteArtistIds: ReadonlySet<string>;
  radio: Station | null;
  /** Why the station last started failed; cleared when a station starts or radio stops. */
  radioError: string | null;
  /** The station `radioError` is about, which may no longer be `radio`: the music went on. */
  radioErrorId: string | null;
  audioRef: AudioLike;
};

export type PlayerOperations = {
  setClient(client: PlayerClient | null): void;
  setLocalClient(client: LocalStreamClient | null): void;
  playQueue(songs: readonly Song[], startIndex?: number): void;
  addToQueue(songs: Song | readonly Song[]): void;
  addToQueueAndPlay(songs: readonly Song[], offset?: number): void;
  playNext(songs: Song | readonly Song[]): void;
  removeFromQueue(index: number): void;
  removeFromQueueMany(indexes: readonly number[]): void;
  moveQueueItem(from: number, to: number): void;
  moveQueueGroup(indexes: readonly number[], target: number): void;
  playFromIndex(index: number): void;
  clearQueue(): void;
  playRadio(station: Station): void;
  stopRadio(): void;
  startParty(): void;
  togglePlay(): void;
  next(): void;
  prev(): void;
  seek(seconds: number): void;
  setVolume(volume: number): void;
  toggleMute(): void;
  cycleRepeat(): void;
  toggleShuffle(): void;
  setAudioCors(on: boolean): void;
  refreshFavorites(): Promise<void>;
  toggleStarSong(song: Song): Promise<void>;
  toggleStarAlbum(albumId: string): Promise<void>;
  toggleStarArtist(artistId: string): Promise<void>;
};

/**
 * Where playback stood, for picking it up after a restart: the queue with the current
 * entry, how far into it, whether that play was already paid (reached playing), and the
 * station playing over it.
 */
export type PlaybackPoint = {
  queue: Song[];
  currentIndex: number;
  position: number;
  paid: boolean;
  autoDj: boolean;
  radio: Station | null;
};

export type FavoriteState = Pick<PlayerState, 'favoriteSongs' | 'favoriteIds' | 'favoriteAlbumIds' | 'favoriteArtistIds'>;
