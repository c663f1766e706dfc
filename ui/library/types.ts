// The UI's library records: Subsonic-shaped JSON objects plus the UI's own `source` and
// `localId`. Fields the UI does not name are carried along untouched.

export type SourceName = 'navidrome' | 'local';

/** Options of every library call: `signal` cancels it, paging still to come included. */
export type CallOptions = { signal?: AbortSignal };

export type Song = {
  id: string;
  title: string;
  artist: string;
  album: string;
  artistId?: string;
  albumId?: string;
  coverArt?: string;
  duration?: number;
  track?: number;
  /** A positive integer when the server gives one; absent means the album's first disc. */
  discNumber?: number;
  genre?: string;
  suffix?: string;
  /** Absent means "navidrome". */
  source?: SourceName;
  /** The id for the local library server's own endpoints; set on local songs. */
  localId?: string;
  /** The guest who added it. */
  addedBy?: string;
  [extra: string]: unknown;
};

export type Album = {
  id: string;
  name: string;
  artist?: string;
  artistId?: string;
  coverArt?: string;
  songCount?: number;
  duration?: number;
  year?: number;
  /** ISO 8601; orders the newest albums. */
  created?: string;
  sortName?: string;
  source?: SourceName;
  /** Present on albums from getAlbum. */
  song?: Song[];
  [extra: string]: unknown;
};

export type Artist = {
  id: string;
  name: string;
  albumCount?: number;
  sortName?: string;
  source?: SourceName;
  [extra: string]: unknown;
};

export type Genre = { name: string; songCount: number; albumCount: number };

export type LyricLine = { time?: number; text: string };
export type Lyrics = { synced: boolean; lines: LyricLine[] };

/** Exactly one of the three. */
export type StarTarget = { id: string } | { albumId: string } | { artistId: string };

export type PlaylistSummary = {
  id: string;
  name: string;
  songCount?: number;
  duration?: number;
  changed?: string;
  [extra: string]: unknown;
};

export type ArtistDetail = {
  artist: { id: string; name: string };
  album: Album[];
  /** Albums of other album artists with songs by this artist (a compilation's guest); absent means none. */
  appearsOn?: Album[];
};
export type Starred = { song: Song[]; album: Album[]; artist: Artist[] };
export type SearchResult = { album: Album[]; song: Song[]; artist: Artist[] };

export type MusicVideo = {
  id: string;
  title: string;
  artist: string;
  suffix?: string;
  album?: string;
  songId?: string;
  coverArt?: string;
  duration?: number;
  [extra: string]: unknown;
};

// The local library server's own records (snake_case, as it writes them).

export type LocalSong = {
  id: string;
  title: string;
  artist: string;
  artist_id: string;
  album: string;
  album_id: string;
  cover_art: string;
  duration: number | null;
  track: number | null;
  year: number | null;
  genre: string | null;
  suffix: string;
  has_lyrics: boolean;
};

export type LocalAlbum = {
  id: string;
  name: string;
  artist: string;
  artist_id: string;
  song_count: number;
  duration: number;
  year: number | null;
  genre: string | null;
};

export type LocalArtist = { id: string; name: string; album_count: number; song_count: number };

export type LocalLibrary = {
  scanning: boolean;
  root: string | null;
  error: string | null;
  songs: LocalSong[];
  albums: LocalAlbum[];
  artists?: LocalArtist[];
  videos?: unknown[];
};

/** The local library server's scans, without the catalogue: cheap enough to ask every few seconds. */
export type LocalScanStatus = {
  scanning: boolean;
  /** How many scans have ended since the host started; grows with each one, whoever started it. */
  generation: number;
  songs: number;
  albums: number;
};

export type LocalSearchResult = { songs: Song[]; albums: LocalAlbum[]; artists: LocalArtist[] };

/** An internet radio station: a preset, one a guest found, or one the staff added. */
export type Station = { id: string; name: string; url: string; genre: string };
