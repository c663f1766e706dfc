// A stranger's USB stick as the music folder: the generated library with its hostile set
// (scripts/make-corpus --hostile) scanned by the real host in serve mode. One table says,
// for each odd file, what the library shows and what each route answers; every answer
// comes within a bounded wait, no byte from outside the folder is ever served, FIFOs
// swapped in during and after a scan hold nothing, and resident memory stays bounded.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';

type Song = { id: string; title: string; album: string; album_id: string; track: number | null; year: number | null; has_lyrics: boolean; duration: number };
type Library = { scanning: boolean; songs: Song[]; albums: { id: string; name: string }[] };

let host: RunningHost | undefined;
let local = '';
let music = '';
let lib: Library;
const answers: string[] = []; // every body served, checked for outside bytes at the end

/** A GET that must answer within five seconds. */
async function get(target: string): Promise<{ status: number; type: string; body: Buffer }> {
  const r = await fetch(`${local}${target}`, { signal: AbortSignal.timeout(5_000) });
  const body = Buffer.from(await r.arrayBuffer());
  answers.push(body.toString('latin1'));
  return { status: r.status, type: r.headers.get('content-type') ?? '', body };
}

async function scanned(): Promise<Library> {
  const deadline = Date.now() + 60_000;
  for (;;) {
    const l = (await (await fetch(`${local}/library`)).json()) as Library;
    if (!l.scanning) return l;
    if (Date.now() > deadline) throw new Error('the scan did not end');
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function scan(): Promise<Library> {
  const r = await (await fetch(`${local}/scan`, { method: 'POST', body: JSON.stringify({ path: music }) })).json();
  expect(r.started).toBe(true);
  return scanned();
}

const rssMb = () => Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${host!.proc.pid}/status`, 'utf8'))?.[1]) / 1024;

beforeAll(async () => {
  music = path.join(tempDir('vx-hostile-'), 'music');
  execFileSync(path.join(repoRoot, 'scripts', 'make-corpus'), ['--hostile', music]);
  host = await startServeMode();
  local = /local library server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())![1];
  lib = await scan();
}, 120_000);

afterAll(async () => {
  await host?.stop();
  if (music) rmSync(path.dirname(music), { recursive: true, force: true });
});

type Row = {
  file: string; // under Hostile/
  title: string;
  album?: string;
  songs: number; // songs with that title (and album) in the library
  expect?: Partial<Pick<Song, 'track' | 'year' | 'has_lyrics'>>;
  art?: string | { type: string } | null; // the album's /art: exact text, a content type, or none
  lyrics?: string | null; // a line /lyrics holds, or null
};

const rows: Row[] = [
  // Cut short, empty or noise: no audio to play, so no song (the untagged ones would be titled by their stem).
  { file: 'Cut/cut.flac, cut.m4a, cut.mp3, cut.wav', title: 'cut', songs: 0 },
  { file: 'Cut/cut.ogg (tags of "Alpha", no audio packet)', title: 'Alpha', album: 'Album Two', songs: 1 },
  { file: 'Cut/cut.opus (tags of "Dotted", no audio packet)', title: 'Dotted', album: 'Album Two', songs: 1 },
  { file: 'Cut/empty.mp3', title: 'empty', songs: 0 },
  { file: 'Cut/noise.mp3', title: 'noise', songs: 0 },
  // Under the wrong extension: read by what the bytes are where TagLib can, else skipped.
  { file: 'Wrong/mp3.flac', title: 'mp3', songs: 1 },
  { file: 'Wrong/picture.m4a', title: 'picture', songs: 0 },
  { file: 'Wrong/text.wav', title: 'text', songs: 0 },
  // A header that asks for a negative length: no song, and no 4 GiB buffer (memory is checked below).
  { file: 'Stick/x.opus, x.flac, x.m4a, x.ogg, x.wma', title: 'x', songs: 0 },
  // Hand-made tags.
  { file: 'Tags/bad-utf8.mp3', title: 'Caf\uFFFD \uFFFD Bar', album: 'Bad Text', songs: 1, expect: { track: null, year: null } },
  { file: 'Tags/huge-title.mp3', title: 't'.repeat(1024), album: 'Huge Title', songs: 1 },
  { file: 'Tags/id3v1.mp3', title: '\u201cQuoted\u201d', album: 'Windows Text', songs: 1, expect: { year: 2003 } },
  { file: 'Tags/big-picture.mp3', title: 'Big Picture', album: 'Big Picture', songs: 1, art: null },
  { file: 'Tags/not-image.mp3', title: 'Not Image', album: 'Not Image', songs: 1, art: null },
  { file: 'Tags/png-as-jpeg.mp3', title: 'PNG Picture', album: 'PNG Picture', songs: 1, art: { type: 'image/png' } },
  { file: 'Tags/big-lyrics.mp3 + 6 MB .lrc', title: 'big-lyrics', songs: 1, expect: { has_lyrics: false }, lyrics: null },
  // Folder names: bytes that are not UTF-8, and a composed "é" beside a decomposed link out.
  { file: 'Bad\\xff/song.mp3', title: 'Folder Song', album: 'Folder Bad', songs: 1, expect: { has_lyrics: true }, art: 'inside picture', lyrics: 'inside lyrics' },
  { file: 'Café/song.mp3', title: 'Folder Song', album: 'Folder Cafe', songs: 1, expect: { has_lyrics: true }, art: 'inside picture', lyrics: 'inside lyrics' },
  // Past the path length limit.
  { file: 'deep…/song.mp3', title: 'Deep Song', album: 'Deep Album', songs: 1, art: 'deep picture' },
];

describe('a hostile music folder', () => {
  it.each(rows)('$file', async (row) => {
    const found = lib.songs.filter((s) => s.title === row.title && (!row.album || s.album === row.album));
    expect(found.length).toBe(row.songs);
    if (!row.songs) return;
    const song = found[0];
    expect(song).toMatchObject(row.expect ?? {});
    const stream = await get(`/stream?id=${song.id}`);
    expect(stream.status).toBe(200);
    expect(stream.body.length).toBeGreaterThan(100);
    if (row.art !== undefined) {
      const art = await get(`/art?id=${song.album_id}`);
      if (row.art === null) expect(JSON.parse(art.body.toString()).error).toMatch(/^no art/);
      else if (typeof row.art === 'string') expect(art.body.toString()).toBe(row.art);
      else expect(art.type).toBe(row.art.type);
    }
    if (row.lyrics !== undefined) {
      const value = JSON.parse((await get(`/lyrics?id=${song.id}`)).body.toString()).value;
      if (row.lyrics === null) expect(value).toBeNull();
      else expect(value).toContain(row.lyrics);
    }
  });

  it('keeps every answer small and free of outside bytes, with memory bounded', async () => {
    // A 2 MB title is cut, so the whole library stays a few kilobytes.
    const library = await get('/library');
    expect(library.body.length).toBeLessThan(64 * 1024);
    for (const s of lib.songs) await get(`/lyrics?id=${s.id}`);
    for (const a of lib.albums) for (let i = 0; i < 3; i++) await get(`/art?id=${a.id}`);
    expect(answers.filter((a) => a.includes('SECRET'))).toEqual([]);
    const rss = rssMb();
    console.log(`resident memory after the hostile scan and every route: ${rss.toFixed(0)} MB`);
    expect(rss).toBeLessThan(200);
  });

  it('never waits on a FIFO swapped in after the scan or during one', async () => {
    const hostile = path.join(music, 'Hostile');
    const fifo = (file: string) => {
      rmSync(file, { force: true });
      execFileSync('mkfifo', [file]);
    };
    // After the scan: a song and a cover become pipes nobody writes to.
    const song = lib.songs.find((s) => s.title === '\u201cQuoted\u201d')!;
    const folder = lib.songs.find((s) => s.album === 'Folder Cafe')!;
    fifo(path.join(hostile, 'Tags', 'id3v1.mp3'));
    fifo(path.join(hostile, 'Café', 'cover.jpg'));
    // A song streamed a moment ago is kept open for two seconds: the file it was.
    await expect.poll(async () => (await get(`/stream?id=${song.id}`)).type, { timeout: 10_000 }).toMatch(/json/);
    for (let i = 0; i < 20; i++) {
      expect(JSON.parse((await get(`/stream?id=${song.id}`)).body.toString()).error).toMatch(/not a regular file/);
      expect((await get(`/art?id=${folder.album_id}`)).type).not.toMatch(/^image\//);
    }
    expect((await get('/ping')).status).toBe(200);

    // During a scan: every file of a folder becomes a pipe right after the scan starts.
    const started = (await (await fetch(`${local}/scan`, { method: 'POST', body: JSON.stringify({ path: music }) })).json()).started;
    expect(started).toBe(true);
    for (const name of readdirSync(path.join(hostile, 'Tags'))) {
      const file = path.join(hostile, 'Tags', name);
      if (statSync(file).isFile()) fifo(file);
    }
    await scanned();
    // The scan flag was let go: the next scan starts, ends, and counts the pipes it passed.
    const final = await scan();
    expect(final.songs.filter((s) => s.album === 'PNG Picture' || s.album === 'Bad Text')).toEqual([]);
    expect(final.songs.some((s) => s.title === 'Deep Song')).toBe(true);
    const lines = host!.stderr().split('\n').filter((l) => l.includes('scan of '));
    expect(lines.at(-1)).toMatch(
      /skipped \d+ \(\d+ without readable audio, 5 unreadable tags, 0 too slow to read, 9 pipes or devices, 0 unreadable folders\)/,
    );
  });
});
