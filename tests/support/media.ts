// Generated audio for the browser suites, and getting it into the host's local library.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { vi } from 'vitest';
import { LocalLibraryClient } from '../../ui/library/local_library_client';
import type { LocalLibrary } from '../../ui/library/types';
import type { RunningHost } from './host';

export type Tone = [title: string, hz: number, seconds: number];

function ffmpeg(...args: string[]): void {
  execFileSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', ...args]);
}

const sine = (hz: number, seconds: number) => ['-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=${seconds}:sample_rate=44100`];
const mp3 = ['-c:a', 'libmp3lame', '-b:a', '64k', '-ac', '1'];

/** Tagged sine-tone MP3s, tracks in order, in one album under `<dir>/music`; returns that music folder. */
export function writeToneAlbum(dir: string, tones: readonly Tone[]): string {
  const music = path.join(dir, 'music');
  const album = path.join(music, 'Probe Artist', 'Probe Album');
  mkdirSync(album, { recursive: true });
  tones.forEach(([title, hz, seconds], i) =>
    ffmpeg(...sine(hz, seconds), ...mp3,
      '-metadata', `title=${title}`, '-metadata', 'artist=Probe Artist', '-metadata', 'album=Probe Album',
      '-metadata', `track=${i + 1}`, path.join(album, `${i + 1} - ${title}.mp3`)),
  );
  return music;
}

export type TaggedSong = {
  title: string;
  artist: string;
  album: string;
  track?: number;
  genre?: string;
  album_artist?: string;
  /** "1/2" and the like, as taggers write it. */
  disc?: string;
};

/** One-second tagged MP3s under `<music>/<artist>/<album>/`; returns `music`. */
export function writeTaggedSongs(music: string, songs: readonly TaggedSong[]): string {
  songs.forEach((song, i) => {
    const album = path.join(music, song.artist, song.album);
    mkdirSync(album, { recursive: true });
    const tags = Object.entries(song).flatMap(([key, value]) => ['-metadata', `${key}=${value}`]);
    ffmpeg(...sine(330 + 20 * i, 1), ...mp3, ...tags, path.join(album, `${song.track ?? i + 1} - ${song.title}.mp3`));
  });
  return music;
}

/** A live-style 64 kbit/s stream (no header frames telling a length) of a tone, as bytes on disk. */
export function writeStationAudio(file: string, seconds: number): { file: string; bytesPerSecond: number } {
  ffmpeg(...sine(440, seconds), ...mp3, '-write_xing', '0', '-id3v2_version', '0', file);
  return { file, bytesPerSecond: 64_000 / 8 };
}

/** Scans a folder into the serve-mode host's local library and waits for `songs` songs. */
export async function scanIntoHost(host: RunningHost, folder: string, songs: number): Promise<{ localBase: string; library: LocalLibrary }> {
  const localBase = /local library server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())![1];
  const local = new LocalLibraryClient({ pageBase: () => localBase });
  await local.scan(folder);
  const library = await vi.waitFor(
    async () => {
      const lib = await local.getLibrary();
      if (lib.scanning || lib.songs.length < songs) throw new Error('not scanned yet');
      return lib;
    },
    { timeout: 30_000, interval: 100 },
  );
  return { localBase, library };
}
