// One search pass over the sources the kiosk is signed in to. The merged client answers
// for the music server and, through its Subsonic view, the local library (local copies
// preferred); the device's own search adds what the merged half did not already show, so
// no song or album is listed twice.
import { mapLocalAlbum } from '../library/local_library_client';
import { sourceFailures } from '../library/source_failures';
import type { Album, Artist, LocalSearchResult, SearchResult, Song } from '../library/types';

export const SEARCH_ALBUMS = 24;
export const SEARCH_SONGS = 24;
export const SEARCH_ARTISTS = 12;

export type SearchSources = {
  merged: {
    readonly hasNav: boolean;
    search(text: string, albums: number, songs: number, artists: number, opts: { signal?: AbortSignal }): Promise<SearchResult>;
  } | null;
  local: { search(text: string, opts: { signal?: AbortSignal }): Promise<LocalSearchResult> } | null;
};

export type SearchOutcome = {
  artists: Artist[];
  albums: Album[];
  songs: Song[];
  /** On this device and not among the results above. */
  localAlbums: Album[];
  localSongs: Song[];
  /** Some source could not be searched; what is here may be incomplete. */
  failed: boolean;
};

export const resultCount = (o: SearchOutcome) => o.artists.length + o.albums.length + o.songs.length + o.localAlbums.length + o.localSongs.length;

/** The local answer without what the merged half already lists. */
export function localOnly(merged: SearchResult, local: LocalSearchResult): Pick<SearchOutcome, 'localAlbums' | 'localSongs'> {
  const shownSongs = new Set(merged.song.map((s) => s.localId ?? s.id));
  const shownAlbums = new Set(merged.album.map((a) => a.id));
  return {
    localSongs: local.songs.filter((s) => !shownSongs.has(s.localId ?? s.id)),
    localAlbums: local.albums.map(mapLocalAlbum).filter((a) => !shownAlbums.has(a.id)),
  };
}

const NONE: SearchResult = { album: [], song: [], artist: [] };

/**
 * Searches every source at once. A source that fails gives no results and sets `failed`;
 * only an abort rejects. When the device's own answer comes while the merged half is
 * still out (a music server that hangs), `onPartial` gets it at once.
 */
export async function runSearchPass(
  text: string,
  sources: SearchSources,
  signal: AbortSignal,
  onPartial?: (outcome: SearchOutcome) => void,
): Promise<SearchOutcome> {
  const { merged } = sources;
  // With the local library alone, the merged half is the local library already.
  const local = merged && !merged.hasNav ? null : sources.local;
  let mergedSettled = false;
  const mergedAsked = merged ? merged.search(text, SEARCH_ALBUMS, SEARCH_SONGS, SEARCH_ARTISTS, { signal }) : Promise.resolve(NONE);
  mergedAsked.then(
    () => (mergedSettled = true),
    () => (mergedSettled = true),
  );
  const localAsked = local ? local.search(text, { signal }) : Promise.resolve(null);
  if (onPartial && merged) {
    localAsked.then(
      (answer) => {
        if (mergedSettled || signal.aborted || !answer) return;
        // Listed where the merged answer will list them, so nothing moves when it comes.
        const { localAlbums, localSongs } = localOnly(NONE, answer);
        onPartial({ artists: [], albums: localAlbums, songs: localSongs, localAlbums: [], localSongs: [], failed: false });
      },
      () => {},
    );
  }
  const [m, l] = await Promise.allSettled([mergedAsked, localAsked]);
  signal.throwIfAborted();
  const mergedHalf = m.status === 'fulfilled' ? m.value : NONE;
  const failed = m.status === 'rejected' || l.status === 'rejected' || sourceFailures(mergedHalf).length > 0;
  const localHalf = l.status === 'fulfilled' && l.value ? localOnly(mergedHalf, l.value) : { localAlbums: [], localSongs: [] };
  return { artists: mergedHalf.artist, albums: mergedHalf.album, songs: mergedHalf.song, ...localHalf, failed };
}
