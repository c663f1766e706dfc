import { describe, expect, it } from 'vitest';
import { marked } from '../library/source_failures';
import type { LocalAlbum, LocalSearchResult, SearchResult, Song } from '../library/types';
import { runSearchPass, type SearchSources } from './search_pass';

const song = (id: string, source: Song['source']): Song => ({ id, title: id, artist: 'A', album: 'B', source, ...(source === 'local' ? { localId: id } : {}) });
const localAlbum = (id: string): LocalAlbum => ({ id, name: id, artist: 'A', artist_id: 'a', song_count: 1, duration: 1, year: null, genre: null });

type Half = SearchResult | Error;
function sources(merged: Half | null, local: LocalSearchResult | Error | null, hasNav = true): SearchSources & { calls: string[] } {
  const calls: string[] = [];
  const answer = <T,>(v: T | Error) => (v instanceof Error ? Promise.reject(v) : Promise.resolve(v));
  return {
    calls,
    merged: merged && {
      hasNav,
      search: (text, albums, songs, artists) => {
        calls.push(`merged ${text} ${albums}/${songs}/${artists}`);
        return answer(merged);
      },
    },
    local: local && {
      search: (text) => {
        calls.push(`local ${text}`);
        return answer(local);
      },
    },
  };
}

const mergedBoth: SearchResult = { album: [{ id: 'la1', name: 'la1', source: 'local' }], song: [song('s1', 'navidrome'), song('l1', 'local')], artist: [] };
const localAnswer: LocalSearchResult = { songs: [song('l1', 'local'), song('l2', 'local')], albums: [localAlbum('la1'), localAlbum('la2')], artists: [] };

describe('a search pass', () => {
  it.each([
    {
      name: 'both sources: the local half lists only what the merged half did not',
      src: sources(mergedBoth, localAnswer),
      songs: ['s1', 'l1'],
      localSongs: ['l2'],
      localAlbums: ['la2'],
      failed: false,
      calls: ['merged café 24/24/12', 'local café'],
    },
    {
      name: 'the local library alone: the merged half is it, no second half is asked',
      src: sources(mergedBoth, localAnswer, false),
      songs: ['s1', 'l1'],
      localSongs: [],
      localAlbums: [],
      failed: false,
      calls: ['merged café 24/24/12'],
    },
    {
      name: 'the merged half failing: the local half alone, marked failed',
      src: sources(new Error('down'), localAnswer),
      songs: [],
      localSongs: ['l1', 'l2'],
      localAlbums: ['la1', 'la2'],
      failed: true,
      calls: ['merged café 24/24/12', 'local café'],
    },
    {
      name: 'the merged answer naming a missing source is marked failed',
      src: sources(marked({ ...mergedBoth }, [{ source: 'navidrome', message: 'down' }]), null),
      songs: ['s1', 'l1'],
      localSongs: [],
      localAlbums: [],
      failed: true,
      calls: ['merged café 24/24/12'],
    },
    {
      name: 'both failing: nothing, marked failed',
      src: sources(new Error('down'), new Error('down')),
      songs: [],
      localSongs: [],
      localAlbums: [],
      failed: true,
      calls: ['merged café 24/24/12', 'local café'],
    },
  ])('$name', async ({ src, songs, localSongs, localAlbums, failed, calls }) => {
    const o = await runSearchPass('café', src, new AbortController().signal);
    expect(o.songs.map((s) => s.id)).toEqual(songs);
    expect(o.localSongs.map((s) => s.id)).toEqual(localSongs);
    expect(o.localAlbums.map((a) => a.id)).toEqual(localAlbums);
    expect(o.localAlbums.every((a) => a.source === 'local' && a.coverArt === a.id)).toBe(true);
    expect(o.failed).toBe(failed);
    expect(src.calls).toEqual(calls);
  });

  it('shows this device\'s answer while the music server hangs, then the whole answer', async () => {
    let answerMerged: (r: SearchResult) => void = () => {};
    const src: SearchSources = {
      merged: { hasNav: true, search: () => new Promise((resolve) => (answerMerged = resolve)) },
      local: { search: () => Promise.resolve(localAnswer) },
    };
    const partials: string[][] = [];
    const pass = runSearchPass('café', src, new AbortController().signal, (o) => partials.push([...o.songs, ...o.localSongs].map((x) => x.id)));
    await new Promise((r) => setTimeout(r, 0));
    expect(partials).toEqual([['l1', 'l2']]);
    answerMerged(mergedBoth);
    expect((await pass).localSongs.map((x) => x.id)).toEqual(['l2']);
    expect(partials).toHaveLength(1);

    // A merged half that answers first leaves nothing partial to show.
    const late: string[][] = [];
    await runSearchPass('café', sources(mergedBoth, localAnswer), new AbortController().signal, (o) => late.push(o.localSongs.map((x) => x.id)));
    expect(late).toEqual([]);
  });

  it('rejects when aborted, whatever the halves answered', async () => {
    const abort = new AbortController();
    const pass = runSearchPass('x', sources(mergedBoth, localAnswer), abort.signal);
    abort.abort();
    await expect(pass).rejects.toThrow();
  });
});
