// Typed accessors for the storage keys other than the features record. Each decodes
// whatever is stored into its declared shape; anything unusable reads as "absent".
import { STORAGE_KEYS, type StorageKey } from './keys';
import { isPlainObject, readJson, readText, removeKey, writeJson, writeText } from './storage';

export type StoredValue<T> = {
  readonly key: StorageKey;
  read(): T;
  write(value: T): void;
  remove(): void;
};

/** Keys the UI reads but never writes (set by hand when running outside the host). */
export type ReadOnlyStoredValue<T> = { readonly key: StorageKey; read(): T };

function jsonValue<T>(key: StorageKey, decode: (raw: unknown) => T): StoredValue<T> {
  return {
    key,
    read: () => decode(readJson(key)),
    write: (value) => writeJson(key, value),
    remove: () => removeKey(key),
  };
}

function flagValue(key: StorageKey): StoredValue<boolean> {
  return {
    key,
    read: () => readText(key) === '1',
    write: (on) => writeText(key, on ? '1' : '0'),
    remove: () => removeKey(key),
  };
}

const text = (v: unknown): v is string => typeof v === 'string';
const nonEmptyText = (v: unknown): v is string => typeof v === 'string' && v !== '';

// --- player preferences -------------------------------------------------------------

export type RepeatMode = 'off' | 'all' | 'one';
export type PlayerPrefs = { volume: number; muted: boolean; repeat: RepeatMode };

function decodePrefs(raw: unknown): PlayerPrefs {
  const o = isPlainObject(raw) ? raw : {};
  const volume = typeof o.volume === 'number' && Number.isFinite(o.volume) ? o.volume : 0.25;
  return {
    volume: Math.min(1, Math.max(0, volume)),
    muted: o.muted === true,
    repeat: o.repeat === 'all' || o.repeat === 'one' ? o.repeat : 'off',
  };
}

export const storedPrefs: StoredValue<PlayerPrefs> = {
  ...jsonValue(STORAGE_KEYS.prefs, decodePrefs),
  write: (p) => writeJson(STORAGE_KEYS.prefs, { volume: p.volume, muted: p.muted, repeat: p.repeat }),
};

// --- music source and folder ----------------------------------------------------------

export type MusicSource = 'navidrome' | 'local' | 'both';
export type LocalChoice = { source?: MusicSource; path?: string };

function decodeLocalChoice(raw: unknown): LocalChoice {
  const o = isPlainObject(raw) ? raw : {};
  const choice: LocalChoice = {};
  if (o.source === 'navidrome' || o.source === 'local' || o.source === 'both') choice.source = o.source;
  if (nonEmptyText(o.path)) choice.path = o.path;
  return choice;
}

export const storedLocalChoice: StoredValue<LocalChoice> & {
  /** Replaces the given fields and keeps the others. */
  update(patch: LocalChoice): LocalChoice;
} = {
  ...jsonValue(STORAGE_KEYS.local, decodeLocalChoice),
  write: (choice) => writeJson(STORAGE_KEYS.local, decodeLocalChoice(choice)),
  update(patch) {
    const next = decodeLocalChoice({ ...decodeLocalChoice(readJson(STORAGE_KEYS.local)), ...patch });
    writeJson(STORAGE_KEYS.local, next);
    return next;
  },
};

// --- remembered music server ----------------------------------------------------------

export type RememberedServer = { url: string; username: string };

function readServerConfig(): RememberedServer | null {
  const key = STORAGE_KEYS.serverConfig;
  const raw = readJson(key);
  if (!isPlainObject(raw)) return null;
  const holdsPassword = Object.hasOwn(raw, 'password');
  if (!nonEmptyText(raw.url)) {
    // An unusable record must not keep a password lying around either.
    if (holdsPassword) removeKey(key);
    return null;
  }
  const server = { url: raw.url, username: text(raw.username) ? raw.username : '' };
  if (holdsPassword) writeJson(key, server);
  return server;
}

/** Reading drops a password left by older versions from storage; none is ever written. */
export const storedServerConfig: StoredValue<RememberedServer | null> = {
  key: STORAGE_KEYS.serverConfig,
  read: readServerConfig,
  write: (server) => {
    if (server === null) removeKey(STORAGE_KEYS.serverConfig);
    else writeJson(STORAGE_KEYS.serverConfig, { url: server.url, username: server.username });
  },
  remove: () => removeKey(STORAGE_KEYS.serverConfig),
};

// --- server addresses for running outside the host ------------------------------------

/** '' when not set. */
export const storedLocalBase: ReadOnlyStoredValue<string> = {
  key: STORAGE_KEYS.localBase,
  read: () => readText(STORAGE_KEYS.localBase) ?? '',
};

/** '' when not set. */
export const storedQueueBase: ReadOnlyStoredValue<string> = {
  key: STORAGE_KEYS.queueBase,
  read: () => readText(STORAGE_KEYS.queueBase) ?? '',
};

export const storedQueueUrls: ReadOnlyStoredValue<string[]> = {
  key: STORAGE_KEYS.queueUrls,
  read: () => {
    const raw = readJson(STORAGE_KEYS.queueUrls);
    return Array.isArray(raw) ? raw.filter(text) : [];
  },
};

// --- credit ledger outside the host -----------------------------------------------------

export type CreditLedger = { coins: number; bank: number; songs: number };

/** A whole, non-negative count; anything else is 0. */
function count(v: unknown): number {
  if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) return 0;
  return Math.min(Math.floor(v), Number.MAX_SAFE_INTEGER);
}

export const storedCreditLedger: StoredValue<CreditLedger> = {
  ...jsonValue(STORAGE_KEYS.credits, (raw) => {
    const o = isPlainObject(raw) ? raw : {};
    return { coins: count(o.coins), bank: count(o.bank), songs: count(o.songs) };
  }),
  write: (l) => writeJson(STORAGE_KEYS.credits, { coins: l.coins, bank: l.bank, songs: l.songs }),
};

// --- stores whose entries their owners check one by one -----------------------------------

const objectOrEmpty = (raw: unknown): Record<string, unknown> => (isPlainObject(raw) ? raw : {});
const arrayOrEmpty = (raw: unknown): unknown[] => (Array.isArray(raw) ? raw : []);

/** Playlists saved on this device, newest first. */
export const storedPlaylists = jsonValue(STORAGE_KEYS.playlists, arrayOrEmpty);
/** Album description snippets keyed "<artist>|<album>" in lower case. */
export const storedAlbumSnippets = jsonValue(STORAGE_KEYS.albumSnippet, objectOrEmpty);

// --- album play statistics -------------------------------------------------------------------

export type PlayHistoryEntry = {
  albumId: string;
  album: string;
  artist: string;
  artistId?: string;
  coverArt?: string;
  source: 'local' | 'navidrome';
  playCount: number;
  /** Milliseconds since the epoch. */
  lastPlayed: number;
};
/** Keyed "<source>|<album id>"; without a prototype, so any stored key is just a key. */
export type PlayHistory = Record<string, PlayHistoryEntry>;

function decodeHistoryEntry(key: string, raw: unknown): PlayHistoryEntry | null {
  if (!isPlainObject(raw)) return null;
  const entry: PlayHistoryEntry = {
    albumId: nonEmptyText(raw.albumId) ? raw.albumId : key.slice(key.indexOf('|') + 1),
    album: nonEmptyText(raw.album) ? raw.album : 'Unknown',
    artist: nonEmptyText(raw.artist) ? raw.artist : 'Unknown',
    source: raw.source === 'local' ? 'local' : 'navidrome',
    playCount: count(raw.playCount),
    lastPlayed: count(raw.lastPlayed),
  };
  if (nonEmptyText(raw.artistId)) entry.artistId = raw.artistId;
  if (nonEmptyText(raw.coverArt)) entry.coverArt = raw.coverArt;
  return entry;
}

function decodePlayHistory(raw: unknown): PlayHistory {
  const history: PlayHistory = Object.create(null) as PlayHistory;
  for (const [key, value] of Object.entries(objectOrEmpty(raw))) {
    const entry = decodeHistoryEntry(key, value);
    if (entry) history[key] = entry;
  }
  return history;
}

/** Entries that are not objects are dropped; odd fields read as their defaults. */
export const storedPlayHistory: StoredValue<PlayHistory> = jsonValue(STORAGE_KEYS.playHistory, decodePlayHistory);

// --- radio stations ----------------------------------------------------------------------

export type StoredCustomStation = { id: string; name: string; url: string };
export type StoredFavoriteStation = { id: string; name: string; url: string; genre: string };

function stationBase(entry: unknown): StoredCustomStation | null {
  if (!isPlainObject(entry)) return null;
  const { id, name, url } = entry;
  return text(id) && text(name) && text(url) ? { id, name, url } : null;
}

export const storedCustomStations = jsonValue(STORAGE_KEYS.radioCustom, (raw) =>
  arrayOrEmpty(raw)
    .map(stationBase)
    .filter((s): s is StoredCustomStation => s !== null),
);

/** A favourite without a genre text reads with the empty genre. */
export const storedFavoriteStations = jsonValue(STORAGE_KEYS.radioFavorites, (raw) =>
  arrayOrEmpty(raw).flatMap((entry): StoredFavoriteStation[] => {
    const base = stationBase(entry);
    if (!base) return [];
    const genre = (entry as Record<string, unknown>).genre;
    return [{ ...base, genre: text(genre) ? genre : '' }];
  }),
);

// --- flags and overrides -------------------------------------------------------------------

export const storedWarmupArtDone = flagValue(STORAGE_KEYS.warmupArtDone);
export const storedWarmupArtDismissed = flagValue(STORAGE_KEYS.warmupArtDismissed);

/** The idle time-out override in milliseconds, or undefined when unset or not above 0. */
export const storedDebugIdleMs: ReadOnlyStoredValue<number | undefined> = {
  key: STORAGE_KEYS.debugIdleMs,
  read: () => {
    const raw = readText(STORAGE_KEYS.debugIdleMs)?.trim() ?? '';
    const ms = /^[0-9]+(\.[0-9]+)?$/.test(raw) ? Number(raw) : NaN;
    return Number.isFinite(ms) && ms > 0 ? ms : undefined;
  },
};
