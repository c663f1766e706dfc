// Album, artist and genre screens by touch in chromium against the real host in serve mode,
// with a fake music server on loopback: an album on two discs, an artist who sings on a
// compilation, and genres that the server and the local library spell differently.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { libraryHandler, startFakeSubsonic, type FakeSubsonic } from '../../ui/library/fake_subsonic';
import type { Album, Artist, Song } from '../../ui/library/types';
import { launchBrowser } from '../support/browser';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';
import { openKiosk, queueTitles } from '../support/kiosk';
import { writeStationAudio, writeTaggedSongs } from '../support/media';

let host: RunningHost;
let browser: Browser;
let fake: FakeSubsonic;
let folder: string;
let context: BrowserContext | undefined;
/** What the music server streams for every song: a song that fails to play leaves the queue. */
let tone: Buffer;
const shotsDir = process.env.VX_SCREENSHOTS;

const artists: Artist[] = [
  { id: 'nd-band', name: 'Session Band' },
  { id: 'nd-guest', name: 'Guest Singer' },
  { id: 'nd-various', name: 'Various Artists' },
];
const album = (id: string, name: string, artistId: string, extra: Partial<Album> = {}): Album => ({
  id,
  name,
  artistId,
  artist: artists.find((a) => a.id === artistId)!.name,
  songCount: 2,
  ...extra,
});
const albums: Album[] = [
  album('nd-double', 'Night and Day', 'nd-band', { songCount: 5, year: 2004 }),
  album('nd-single', 'One Side', 'nd-band'),
  album('nd-solo', 'Solo Flight', 'nd-guest'),
  album('nd-hits', 'Summer Hits', 'nd-various'),
  album('nd-rock', 'Stone Road', 'nd-band', { genre: 'Rock' }),
  album('nd-pop', 'Candy Floss', 'nd-band', { genre: 'pop ' }),
];
const song = (id: string, title: string, albumId: string, extra: Partial<Song> = {}): Song => ({
  id,
  title,
  albumId,
  album: albums.find((a) => a.id === albumId)!.name,
  artist: 'Session Band',
  artistId: 'nd-band',
  duration: 180,
  ...extra,
});
const songs: Song[] = [
  // In the order a server that sorts by track alone sends them; "Evening" has no disc.
  song('d2-1', 'Noon', 'nd-double', { discNumber: 2, track: 1 }),
  song('d1-1', 'Dusk', 'nd-double', { discNumber: 1, track: 1 }),
  song('d2-2', 'Midnight', 'nd-double', { discNumber: 2, track: 2 }),
  song('d1-2', 'Evening', 'nd-double', { track: 2 }),
  song('d2-3', 'Dawn', 'nd-double', { discNumber: 2, track: 3 }),
  song('s-2', 'Flip', 'nd-single', { discNumber: 1, track: 2 }),
  song('s-1', 'Side', 'nd-single', { discNumber: 1, track: 1 }),
  song('solo-1', 'High Wire', 'nd-solo', { artist: 'Guest Singer', artistId: 'nd-guest' }),
  song('hits-1', 'Beach Song', 'nd-hits', { artist: 'Guest Singer', artistId: 'nd-guest' }),
  song('hits-2', 'Pier Song', 'nd-hits', { artist: 'Various Artists', artistId: 'nd-various' }),
  song('rock-1', 'Gravel', 'nd-rock', { genre: 'Rock' }),
  song('rock-2', 'Boulder', 'nd-rock', { genre: 'Rock' }),
  song('pop-1', 'Sugar', 'nd-pop', { genre: 'pop ' }),
];

beforeAll(async () => {
  // The local library lower-cases these: "rock" and "pop".
  folder = writeTaggedSongs(path.join(tempDir('vx-browse-'), 'music'), [
    { title: 'Rust', artist: 'Local Band', album: 'Garage Days', genre: 'Rock', track: 1 },
    { title: 'Fizz', artist: 'Local Band', album: 'Sugar Rush', genre: 'Pop', track: 1 },
    // A soundtrack as shops tag it: one album artist, a composer per track, two discs.
    ...(
      [
        ['Finale', 'Composer B', '2/2', 1],
        ['Chase', 'Composer B', '1/2', 2],
        ['Opening', 'Composer A', '1/2', 1],
        ['Credits', 'The Orchestra', '2/2', 2],
      ] as const
    ).map(([title, artist, disc, track]) => ({ title, artist, album: 'The Film', album_artist: 'The Orchestra', disc, track })),
  ]);
  tone = readFileSync(writeStationAudio(path.join(path.dirname(folder), 'tone.mp3'), 30).file);
  [host, browser, fake] = await Promise.all([
    startServeMode(),
    launchBrowser(),
    startFakeSubsonic(
      libraryHandler({
        albums,
        artists,
        songs,
        genres: [
          { value: 'Rock', songCount: 2, albumCount: 1 },
          { value: 'pop ', songCount: 1, albumCount: 1 },
        ],
      }),
    ),
  ]);
}, 120_000);

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  await fake?.close();
});

async function signIn(source: 'navidrome' | 'both' | 'local'): Promise<Page> {
  await context?.close();
  let page: Page;
  ({ context, page } = await openKiosk(browser, host, { source, folder, serverUrl: fake.url, hasTouch: true, scanned: source !== 'navidrome' }));
  await context.route(
    (url) => url.href.startsWith(`${fake.url}/rest/stream?`),
    (route) => route.fulfill({ status: 200, contentType: 'audio/mpeg', body: tone }),
  );
  return page;
}

const view = (page: Page, id: string) => page.locator(`section[data-view="${id}"]`);
/** A tab, then the pause that lets the next tap count as a tap of its own. */
async function tab(page: Page, name: string) {
  await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name, exact: true }).tap();
  await page.waitForTimeout(400);
}
/** Opens a card of the screen by tap and waits for the screen it leads to. */
async function open(page: Page, from: string, name: RegExp, to: string) {
  await view(page, from).getByRole('button', { name }).first().tap();
  await expect.poll(() => page.locator('section[data-view]:not([hidden])').getAttribute('data-view')).toBe(to);
  await page.waitForTimeout(400);
}
const shoot = async (page: Page, name: string) => {
  if (shotsDir) await page.screenshot({ path: path.join(repoRoot, shotsDir, `${name}.png`) });
};
/** The album screen's disc headers and song titles, in page order. */
const albumRows = (page: Page) =>
  view(page, 'album-detail').locator('h2, li > button > span:nth-of-type(2) > span:first-child').allTextContents();

describe('album on two discs', () => {
  it('lists disc by disc under a header each, and plays and queues in that order', async () => {
    const page = await signIn('navidrome');
    await tab(page, 'Albums');
    await open(page, 'albums', /^Night and Day/, 'album-detail');
    const detail = view(page, 'album-detail');
    await detail.getByText('Tap to select · double-tap to play').waitFor();
    expect(await albumRows(page)).toEqual(['Disc 1', 'Dusk', 'Evening', 'Disc 2', 'Noon', 'Midnight', 'Dawn']);
    await page.waitForTimeout(600); // the covers' entry motion
    await shoot(page, 'album-discs');

    // The selection is queued in the listed order, not the order it was picked in nor the server's.
    const track = (title: string) => detail.getByRole('listitem').filter({ hasText: title }).getByRole('button').first();
    await track('Noon').tap();
    await track('Evening').tap();
    await page.getByRole('toolbar', { name: 'Selection' }).getByText('2 selected').waitFor();
    await page.getByRole('button', { name: 'Play Selected' }).tap();
    await expect.poll(() => queueTitles(page)).toEqual(['Evening', 'Noon']);
    await detail.getByRole('button', { name: 'Add Album To Playlist' }).tap();
    await expect.poll(() => queueTitles(page)).toEqual(['Evening', 'Noon', 'Dusk', 'Evening', 'Noon', 'Midnight', 'Dawn']);
  });

  it('shows no header for an album on one disc, and keeps its order', async () => {
    const page = await signIn('navidrome');
    await tab(page, 'Albums');
    await open(page, 'albums', /^One Side/, 'album-detail');
    await view(page, 'album-detail').getByText('Tap to select · double-tap to play').waitFor();
    expect(await albumRows(page)).toEqual(['Flip', 'Side']);
  });
});

describe('artist on a compilation', () => {
  it('lists the albums the artist appears on after their own, and opens one by tap', async () => {
    const page = await signIn('navidrome');
    await tab(page, 'Artists');
    await open(page, 'artists', /^Guest Singer/, 'artist-detail');
    const artist = view(page, 'artist-detail');
    await artist.getByRole('heading', { name: 'Appears on', exact: true }).waitFor();
    // Each heading, then the cards under it.
    const sections = await artist.locator('h2, h2 + section button').allTextContents();
    expect(sections.map((t) => t.replace(/\d{4} · /, ''))).toEqual([
      'Albums',
      expect.stringMatching(/^Solo Flight/),
      'Appears on',
      expect.stringMatching(/^Summer Hits/),
    ]);
    await artist.getByRole('heading', { name: 'Albums', exact: true }).evaluate((el) => el.scrollIntoView({ block: 'start' }));
    await page.waitForTimeout(600);
    await shoot(page, 'artist-appears-on');

    await open(page, 'artist-detail', /^Summer Hits/, 'album-detail');
    await view(page, 'album-detail').getByRole('heading', { name: 'Summer Hits' }).waitFor();
    expect(await albumRows(page)).toEqual(['Beach Song', 'Pier Song']);

    // An artist on no one else's album has no such section.
    await view(page, 'album-detail').getByRole('button', { name: 'Back' }).tap();
    await page.waitForTimeout(400);
    await view(page, 'artist-detail').getByRole('button', { name: 'Back' }).tap();
    await page.waitForTimeout(400);
    await open(page, 'artists', /^Session Band/, 'artist-detail');
    await artist.getByRole('button', { name: /^Night and Day/ }).waitFor();
    expect(await artist.getByRole('heading', { name: 'Appears on' }).count()).toBe(0);
  });
});

describe('a soundtrack in the local folder', () => {
  it("is one album of its album artist, disc by disc, and shows on each composer's page", async () => {
    const page = await signIn('local');
    await tab(page, 'Albums');
    const albumsView = view(page, 'albums');
    await albumsView.getByRole('button', { name: /^The Film/ }).first().waitFor();
    expect(await albumsView.getByRole('button', { name: /^The Film/ }).count()).toBe(1);
    await open(page, 'albums', /^The Film/, 'album-detail');
    await view(page, 'album-detail').getByText('Tap to select · double-tap to play').waitFor();
    expect(await albumRows(page)).toEqual(['Disc 1', 'Opening', 'Chase', 'Disc 2', 'Finale', 'Credits']);

    await view(page, 'album-detail').getByRole('button', { name: 'Back' }).tap();
    await page.waitForTimeout(400);
    await tab(page, 'Artists');
    await open(page, 'artists', /^Composer B/, 'artist-detail');
    const artist = view(page, 'artist-detail');
    await artist.getByRole('heading', { name: 'Appears on', exact: true }).waitFor();
    await open(page, 'artist-detail', /^The Film/, 'album-detail');
    expect(await albumRows(page)).toEqual(['Disc 1', 'Opening', 'Chase', 'Disc 2', 'Finale', 'Credits']);
  });
});

describe('genres on both sources', () => {
  it('lists each genre once with both counts, and opens it on both sources', async () => {
    const page = await signIn('both');
    await tab(page, 'Genres');
    const genres = view(page, 'genres');
    const cards = genres.getByRole('button');
    // The local half joins the server's once the scan is done.
    await expect.poll(() => cards.allTextContents(), { timeout: 20_000 }).toEqual(['Rock2 albums · 3 songs', 'pop 2 albums · 2 songs']);

    for (const [genre, titles, songsOfGenre] of [
      [/^Rock/, ['Garage Days', 'Stone Road'], ['Boulder', 'Gravel', 'Rust']],
      [/^pop/, ['Candy Floss', 'Sugar Rush'], ['Fizz', 'Sugar']],
    ] as const) {
      await open(page, 'genres', genre, 'genre-detail');
      const detail = view(page, 'genre-detail');
      await detail.getByText('2 albums', { exact: true }).waitFor();
      const names = (await detail.locator('section button').allTextContents()).map((t) => t.replace(/^Local/, ''));
      expect(names.map((n) => titles.find((t) => n.startsWith(t)))).toEqual([...titles]);
      await detail.getByRole('button', { name: 'Shuffle Genre' }).tap();
      await expect.poll(() => queueTitles(page)).toEqual(expect.arrayContaining([...songsOfGenre]));
      await detail.getByRole('button', { name: 'Back' }).tap();
      await page.waitForTimeout(400);
    }
  });
});
