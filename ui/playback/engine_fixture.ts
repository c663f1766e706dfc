// A stand-in audio element and a player wired to fakes, for the playback tests.
import { afterEach, beforeEach, vi } from 'vitest';
import { CreditSystem } from '../credits/credit_system';
import { defaultFeatures, type Features } from '../foundation/settings';
import type { Album, CallOptions, Lyrics, Song } from '../library/types';
import { PlayerEngine } from './player_engine';
import type { AudioLike, LocalStreamClient, PlayerClient, PlayerDeps } from './player_types';

export class FakeAudio implements AudioLike {
  currentTime = 0;
  duration = Number.NaN;
  volume = 1;
  paused = true;
  ended = false;
  readyState = 0;
  error: { code: number } | null = null;
  crossOrigin: string | null = null;
  preload = '';
  refusePlay = false;
  /** Whether a play reaches "playing" at once, as a stream with data does. */
  reachesPlaying = true;
  /** Every address opened, in order (a reload of the same address counts again). */
  readonly opened: string[] = [];
  private source = '';
  private readonly listeners = new Map<string, Set<() => void>>();

  get src(): string {
    return this.source;
  }
  set src(url: string) {
    this.source = url;
    this.opened.push(url);
    this.reset();
  }

  play(): Promise<void> {
    if (this.refusePlay) return Promise.reject(new Error('NotAllowedError'));
    if (this.paused) {
      this.paused = false;
      if (this.ended) this.currentTime = 0;
      this.ended = false;
      this.emit('play');
      if (this.reachesPlaying) this.emit('playing');
    }
    return Promise.resolve();
  }
  pause(): void {
    if (this.paused) return;
    this.paused = true;
    this.emit('pause');
  }
  load(): void {
    if (this.opened.at(-1) !== this.source || this.source === '') this.opened.push(this.source);
    this.reset();
  }
  removeAttribute(name: string): void {
    if (name === 'src') this.source = '';
  }
  addEventListener(type: string, listener: () => void): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(listener);
  }
  removeEventListener(type: string, listener: () => void): void {
    this.listeners.get(type)?.delete(listener);
  }
  emit(type: string): void {
    for (const listener of [...(this.listeners.get(type) ?? [])]) listener();
  }

  // What a browser would report as the stream goes on.
  metadata(duration: number): void {
    this.duration = duration;
    this.readyState = 1;
    this.emit('durationchange');
  }
  at(seconds: number): void {
    this.currentTime = seconds;
    this.emit('timeupdate');
  }
  finish(): void {
    this.paused = true;
    this.ended = true;
    this.emit('pause');
    this.emit('ended');
  }
  fail(code: number): void {
    this.error = { code };
    this.paused = true;
    this.emit('error');
  }

  private reset(): void {
    this.paused = true;
    this.ended = false;
    this.currentTime = 0;
    this.duration = Number.NaN;
    this.readyState = 0;
    this.error = null;
  }
}

export const song = (id: string, extra: Partial<Song> = {}): Song => ({
  id,
  title: id,
  artist: 'Artist',
  album: 'Album',
  albumId: `al-${id}`,
  duration: 200,
  ...extra,
});
export const songs = (ids: string) => ids.split(' ').map((id) => song(id));
export const ids = (list: readonly Song[]) => list.map((s) => s.id).join(' ');

export function fakeClient() {
  return {
    getStreamUrl: vi.fn((id: string, flac = false) => `nav:${id}${flac ? ':flac' : ''}`),
    scrobble: vi.fn(async (_id: string, _submission?: boolean) => {}),
    getStarred: vi.fn(async () => ({ song: [] as Song[], album: [] as Album[], artist: [] as { id: string; name: string }[] })),
    star: vi.fn(async (_target: object) => {}),
    unstar: vi.fn(async (_target: object) => {}),
    getAlbum: vi.fn(async (id: string): Promise<Album> => ({ id, name: id, song: [] })),
    getArtist: vi.fn(async (id: string) => ({ artist: { id, name: id }, album: [] as Album[] })),
    getAlbumList: vi.fn(async (_type: string, _size?: number): Promise<Album[]> => []),
    getLyrics: vi.fn(async (_song: Song, _opts?: CallOptions): Promise<Lyrics | null> => null),
  } satisfies PlayerClient;
}

export function fakeLocalClient() {
  return {
    getStreamUrlAsync: vi.fn(async (id: string) => `local:${id}`),
    getLyrics: vi.fn(async (_song: Pick<Song, 'id' | 'localId'>, _opts?: CallOptions): Promise<Lyrics | null> => null),
  } satisfies LocalStreamClient;
}

/** Lets pending promise callbacks run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

export type Rig = ReturnType<typeof makePlayer>;

/**
 * A started player on fakes. Crossfade is off unless asked for; `bank` > 0 puts coins in
 * (the credit system itself is switched by `features`).
 */
export function makePlayer(options: { features?: Partial<Features>; bank?: number; deps?: Partial<PlayerDeps> } = {}) {
  const features: Features = { ...defaultFeatures(), crossfade: false, ...options.features };
  const settings = () => features;
  const credits = new CreditSystem(settings);
  if (options.bank) credits.pulse(options.bank);
  const audio = new FakeAudio();
  const client = fakeClient();
  const localClient = fakeLocalClient();
  const recordPlay = vi.fn((_song: Song) => {});
  /** What the radio proxy says when asked why a station failed. */
  const explainStation = vi.fn(async (_openUrl: string) => 'The station said why.');
  let opens = 0;
  const engine = new PlayerEngine({
    audio,
    credits,
    settings,
    client,
    localClient,
    recordPlay,
    stationUrl: (url) => `proxy:${url}#${++opens}`,
    explainStation,
    random: () => 0,
    now: () => Date.now(),
    nextFrame: (cb) => setTimeout(cb, 16),
    ...options.deps,
  });
  const stop = engine.start();
  return { engine, audio, credits, features, client, localClient, recordPlay, explainStation, stop, state: () => engine.getSnapshot() };
}

/**
 * For a test file: fake timers and empty storage in every test, and every player made by
 * the returned function stopped after it.
 */
export function playersPerTest(): typeof makePlayer {
  let rigs: Rig[] = [];
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers();
  });
  afterEach(() => {
    rigs.forEach((r) => r.stop());
    rigs = [];
    vi.useRealTimers();
  });
  return (...args) => {
    const rig = makePlayer(...args);
    rigs.push(rig);
    return rig;
  };
}
