// The catalogue screens in chromium against the real host in serve mode: the generated
// local library alone, and a fake music server on loopback.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import fs from 'node:fs';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { libraryHandler, Raw, startFakeSubsonic, type FakeSubsonic } from '../../ui/library/fake_subsonic';
import type { Album, Artist, Song } from '../../ui/library/types';
import { launchBrowser } from '../support/browser';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';
import { openKiosk, queueTitles } from '../support/kiosk';

let host: RunningHost;
let browser: Browser;
let fake: FakeSubsonic;
let folder: string;
let context: BrowserContext | undefined;
let notes: http.Server;
// While set, the music server answers nothing but its sign-in ping.
let serverDown = false;
const shotsDir = process.env.VX_SCREENSHOTS;

// Exactly one first page of albums, over many initials (none with Q).
const WORDS = ['Amber', 'Blue', 'Copper', 'Dawn', 'Echo', 'Fable', 'Glass', 'Harbor', 'Iris', 'Jade', 'Kite', 'Lumen', 'Mist', 'Nova', 'Opal', 'Prism', 'Raven', 'Sable', 'Tide', 'Umber'];
const serverAlbums: Album[] = Array.from({ length: 200 }, (_, i) => ({
  id: `nd-${i}`,
  name: `${WORDS[Math.floor(i / 10)]} ${String(i % 10)}`,
  artist: 'Session Band',
  artistId: 'nd-band',
  year: 1990 + (i % 5),
  songCount: 1,
  // One album newer than the rest, for the newest order across both sources.
  created: i === 5 ? '2015-06-01T00:00:00Z' : '2005-06-01T00:00:00Z',
}));
const starredArtists: Artist[] = [0, 1, 2].map((i) => ({ id: `star-${i}`, name: `Star Artist ${i}` }));
const starredSongs: Song[] = [
  { id: 'pick-2', title: '02 - Second Pick', artist: 'Session Band', album: 'Amber 0', albumId: 'nd-0', duration: 61 },
  { id: 'pick-1', title: 'First Pick', track: 1, artist: 'Session Band', album: 'Amber 0', albumId: 'nd-0', duration: 125 },
];

beforeAll(async () => {
  folder = path.join(tempDir('vx-catalogue-'), 'music');
  execFileSync(path.join(repoRoot, 'scripts', 'make-corpus'), [folder]);
  // MusicBrainz and Wikipedia, as far as the spotlight album's note needs them.
  notes = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://notes');
    const body = url.pathname.endsWith('/ws/2/release/')
      ? { releases: [{ relations: [{ type: 'url', url: { resource: 'https://en.wikipedia.org/wiki/Amber_Zero' } }] }] }
      : { query: { pages: { '1': { extract: `Amber 0 is the debut of ${url.searchParams.get('titles')}.` } } } };
    res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
    res.end(JSON.stringify(body));
  });
  await new Promise<void>((r) => notes.listen(0, '127.0.0.1', r));
  const notesBase = `http://127.0.0.1:${(notes.address() as AddressInfo).port}`;
  [host, browser, fake] = await Promise.all([
    startServeMode({ env: { VELLUMOX_MUSICBRAINZ_URL: notesBase, VELLUMOX_WIKIPEDIA_URL: notesBase } }),
    launchBrowser(),
    startFakeSubsonic((method, query) =>
      serverDown && method !== 'ping'
        ? new Raw(503, 'down for maintenance')
        : libraryHandler({
            albums: serverAlbums,
            artists: [{ id: 'nd-band', name: 'Session Band' }],
            genres: [{ value: 'Ambient', songCount: 3, albumCount: 1 }],
            starred: { artist: starredArtists, album: [serverAlbums[0]], song: starredSongs },
          })(method, query),
    ),
  ]);
});

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  await fake?.close();
  await new Promise((r) => notes?.close(r));
});

async function signIn(source: 'local' | 'navidrome' | 'both', opts: { clockAt?: number } = {}): Promise<Page> {
  await context?.close();
  let page: Page;
  ({ context, page } = await openKiosk(browser, host, { source, folder, serverUrl: fake.url, clockAt: opts.clockAt }));
  return page;
}

const tab = (page: Page, name: string) => page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name, exact: true }).click();
const view = (page: Page, id: string) => page.locator(`section[data-view="${id}"]`);
const shoot = async (page: Page, name: string) => {
  if (shotsDir) await page.screenshot({ path: path.join(repoRoot, shotsDir, `${name}.png`) });
};

describe('catalogue on a local library alone', () => {
  it('browses albums, artists, genres and years of the folder, and plays from an album', async () => {
    const page = await signIn('local');
    await page.getByRole('heading', { name: 'Your Local Library' }).waitFor();
    await shoot(page, 'home-local');

    await tab(page, 'Albums');
    await expect.poll(() => view(page, 'albums').getByText(/^\d+ albums$/).textContent()).toBe('8 albums');
    await shoot(page, 'albums');
    await tab(page, 'Artists');
    await view(page, 'artists').getByRole('button', { name: 'Artist A' }).waitFor();
    await tab(page, 'Genres');
    await view(page, 'genres').getByRole('button', { name: /^rock/i }).waitFor();
    await tab(page, 'Years');
    const years = view(page, 'years').getByRole('button');
    await expect.poll(() => years.allTextContents()).toEqual(expect.arrayContaining([expect.stringMatching(/^2001/), expect.stringMatching(/^Unknown year/)]));

    await tab(page, 'Albums');
    await page.waitForTimeout(400); // past the guard that takes a tap right after a tab switch for its ghost
    await view(page, 'albums').getByRole('button', { name: /^Album One/ }).click();
    const album = view(page, 'album-detail');
    await album.getByText('Tap to select · double-tap to play').waitFor();
    await shoot(page, 'album');
    const track = (title: string) => album.getByRole('listitem').filter({ hasText: title }).getByRole('button').first();
    await track('First').click();
    await track('Second').click();
    await expect(page.getByRole('toolbar', { name: 'Selection' }).getByText('2 selected').isVisible()).resolves.toBe(true);
    // A double tap plays that song alone and leaves the rest of the selection.
    await track('Untracked').dblclick();
    await expect.poll(() => queueTitles(page)).toEqual(['Untracked']);
    await expect(page.getByRole('toolbar', { name: 'Selection' }).getByText('2 selected').isVisible()).resolves.toBe(true);
    await page.getByRole('button', { name: 'Play Selected' }).click();
    await expect.poll(() => queueTitles(page)).toEqual(['Untracked', 'First', 'Second']);

    // Back goes to the view the album was opened from.
    await page.waitForTimeout(400);
    await album.getByRole('button', { name: 'Back' }).click();
    await expect(page.locator('section[data-view]:not([hidden])').getAttribute('data-view')).resolves.toBe('albums');
  });
});

describe('catalogue on a music server', () => {
  it('pages all albums after a full first page, and jumps by typed letters', async () => {
    const page = await signIn('navidrome');
    fake.requests.length = 0;
    await tab(page, 'Albums');
    await expect.poll(() => view(page, 'albums').getByText(/^\d+ albums$/).textContent()).toBe('200 albums');
    await expect
      .poll(() => fake.calls('getAlbumList2').map((q) => [q.get('size'), q.get('offset')]))
      .toEqual([
        ['200', '0'],
        ['500', '200'],
      ]);
    await view(page, 'albums').getByRole('navigation', { name: 'Jump to letter' }).waitFor();
    await page.waitForTimeout(600); // the cards' entry motion
    await shoot(page, 'albums-letter-rail');

    // A rail a finger can use, and a letter's first album at the top of the view.
    const rail = view(page, 'albums').getByRole('navigation', { name: 'Jump to letter' });
    const railBox = (await rail.boundingBox())!;
    expect(railBox.width).toBeGreaterThanOrEqual(48);
    expect(await rail.evaluate((el) => parseFloat(getComputedStyle(el).fontSize))).toBeGreaterThanOrEqual(16);
    const letterT = rail.locator('span', { hasText: /^T$/ });
    const tBox = (await letterT.boundingBox())!;
    await page.mouse.click(railBox.x + railBox.width / 2, tBox.y + tBox.height / 2);
    const firstT = view(page, 'albums').getByRole('button', { name: /^Tide 0\b/ });
    await firstT.waitFor();
    const viewTop = (await view(page, 'albums').boundingBox())!.y;
    const cellTop = (await firstT.boundingBox())!.y;
    expect(Math.abs(cellTop - viewTop)).toBeLessThan(4);
    await view(page, 'albums').evaluate((el) => el.scrollTo({ top: 0 }));

    const scrollTop = () => view(page, 'albums').evaluate((el) => el.scrollTop);
    await page.keyboard.type('ti');
    await expect(page.getByText('Jumping to: ti').isVisible()).resolves.toBe(true);
    await expect.poll(scrollTop).toBeGreaterThan(0);
    await view(page, 'albums').getByRole('button', { name: /^Tide 0/ }).waitFor();
    await page.waitForTimeout(1100);
    await expect(page.getByText(/^Jumping to:/).count()).resolves.toBe(0);

    // A space inside the name is kept while a tab has focus, and does not press the tab.
    await view(page, 'albums').evaluate((el) => el.scrollTo({ top: 0 }));
    const tabs = page.getByRole('navigation', { name: 'Library' });
    await tabs.getByRole('button', { name: 'Genres', exact: true }).focus();
    await page.keyboard.type('tide 0', { delay: 50 });
    await expect(page.getByText('Jumping to: tide 0').isVisible()).resolves.toBe(true);
    await expect.poll(scrollTop).toBeGreaterThan(0);
    await expect(tabs.getByRole('button', { name: 'Albums', exact: true }).getAttribute('aria-current')).resolves.toBe('page');
  });

  it('features one starred artist a day', async () => {
    const day = 20_000; // a day whose number mod 3 is 2
    const page = await signIn('navidrome', { clockAt: day * 86_400_000 + 3_600_000 });
    await page.getByText('Featured Artist').waitFor();
    await expect(page.getByRole('heading', { name: `Star Artist ${day % 3}` }).isVisible()).resolves.toBe(true);
    // The spotlight album with its note from the album's Wikipedia article.
    await page.getByText('Amber 0 is the debut of Amber Zero.').waitFor();
    await shoot(page, 'home');
  });

  it('lists the Auto DJ picks by artist and album in track order, and plays one', async () => {
    const page = await signIn('navidrome');
    await tab(page, 'Auto DJ');
    const autoDj = view(page, 'favorites');
    await autoDj.getByText('1 artist · 2 picks').waitFor();
    await autoDj.getByRole('button', { name: /^Session Band/ }).click();
    await autoDj.getByRole('button', { name: /^Amber 0/ }).click();
    await expect(autoDj.locator('ol li').allTextContents()).resolves.toEqual(['First Pick2:05', '02 - Second Pick1:01']);
    await shoot(page, 'auto-dj');
    await autoDj.getByRole('button', { name: /^First Pick/ }).click();
    await expect.poll(() => queueTitles(page)).toEqual(['First Pick']);
  });
});

describe('catalogue through a music-server outage', () => {
  it('screens that failed say so in their own words, try again by themselves and on a tap', async () => {
    const page = await signIn('navidrome');
    const artists = view(page, 'artists');
    const genres = view(page, 'genres');
    serverDown = true;
    try {
      await tab(page, 'Artists');
      await artists.getByText("Couldn't load artists. Check the connection and try again.").waitFor();
      await tab(page, 'Genres');
      await genres.getByText("Couldn't load genres. Check the connection and try again.").waitFor();
      await expect(page.getByText(/fetch|HTTP|\/rest\//i).count()).resolves.toBe(0);
    } finally {
      serverDown = false;
    }
    // The screen on show heals with no touch.
    await expect.poll(() => genres.getByRole('alert').count(), { timeout: 10_000 }).toBe(0);
    await genres.getByRole('button', { name: /^Ambient/ }).waitFor();

    // "Try again" does not wait for the next try.
    serverDown = true;
    try {
      await tab(page, 'Artists');
      await artists.getByRole('button', { name: 'Try again' }).waitFor();
    } finally {
      serverDown = false;
    }
    await artists.getByRole('button', { name: 'Try again' }).click();
    await artists.getByRole('button', { name: /^Session Band/ }).waitFor({ timeout: 1500 });
  });
});

describe('catalogue on both sources', () => {
  it('orders newest albums across both by their dates, a local album by its newest file', async () => {
    const setTimes = (album: string, when: string) => {
      const dir = path.join(folder, 'Artist A', album);
      for (const f of fs.readdirSync(dir)) fs.utimesSync(path.join(dir, f), new Date(when), new Date(when));
    };
    setTimes('Album Two', '2030-01-01T00:00:00Z');
    setTimes('Album One', '2010-01-01T00:00:00Z');
    const page = await signIn('both');
    await tab(page, 'Newest');
    const cards = view(page, 'newest').getByRole('button');
    const names = async () => (await cards.allTextContents()).map((t) => t.replace(/^Local/, ''));
    // The server's half comes first; the local half joins with the catalogue found before,
    // and takes the new file times when the rescan sign-in asked for is done.
    await expect.poll(async () => (await names()).findIndex((t) => t.startsWith('Album Two')), { timeout: 20_000 }).toBe(0);
    const order = await names();
    const at = (prefix: string) => order.findIndex((t) => t.startsWith(prefix));
    expect(at('Album Two')).toBe(0);
    expect(at('Amber 5')).toBeGreaterThan(0);
    expect(at('Album One')).toBeGreaterThan(at('Amber 5'));
    expect(at('Amber 0')).toBeGreaterThan(at('Album One'));
    // Local copies say so when both sources are on.
    await expect(cards.first().getByText('Local', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(view(page, 'newest').getByRole('button', { name: /^Amber 5/ }).getByText('Local', { exact: true }).count()).resolves.toBe(0);
  });
});
