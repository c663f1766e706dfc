// The search screen in chromium against the real host in serve mode, with the generated
// local library and a fake music server on loopback: both sources, one or both failing,
// the local half never repeating the merged one, highlighting, and typing on a physical
// keyboard without touching the field first, and plain letters on the on-screen keyboard
// finding names with accents.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { failed, libraryHandler, ok, Raw, startFakeSubsonic, type FakeSubsonic, type Handler } from '../../ui/library/fake_subsonic';
import type { Album, Artist, Song } from '../../ui/library/types';
import { launchBrowser } from '../support/browser';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';
import { openKiosk } from '../support/kiosk';
import { writeTaggedSongs } from '../support/media';

let host: RunningHost;
let browser: Browser;
let fake: FakeSubsonic;
let folder: string;
let context: BrowserContext | undefined;
const shotsDir = process.env.VX_SCREENSHOTS;

const artists: Artist[] = [{ id: 'nd-cafe', name: 'Café Society' }];
const albums: Album[] = [
  { id: 'nd-mar', name: 'Café del Mar', artist: 'Café Society', artistId: 'nd-cafe', songCount: 2, year: 1994 },
  { id: 'nd-song', name: 'Song Book', artist: 'Session Band', artistId: 'nd-band', songCount: 1 },
];
const songs: Song[] = [
  { id: 'nd-s1', title: 'Café del Mar', artist: 'Café Society', album: 'Café del Mar', albumId: 'nd-mar', coverArt: 'nd-mar', duration: 200 },
  { id: 'nd-s2', title: 'Sunset at the Café', artist: 'Café Society', album: 'Café del Mar', albumId: 'nd-mar', coverArt: 'nd-mar', duration: 180 },
  { id: 'nd-s3', title: 'Server Song', artist: 'Session Band', album: 'Song Book', albumId: 'nd-song', duration: 150 },
];
const serverLibrary = libraryHandler({ albums, artists, songs });
// A server whose search answers only after the kiosk has long had its own.
const serverSlow: Handler = (method, q) => {
  const answer = serverLibrary(method, q);
  if (method !== 'search3') return answer;
  const body = answer instanceof Raw ? answer : ok(answer as Record<string, unknown>);
  return new Raw(body.status, body.body, 4000);
};
const serverDown: Handler = (method, q) => (method === 'search3' ? failed(0, 'Server is down') : serverLibrary(method, q));

beforeAll(async () => {
  folder = path.join(tempDir('vx-search-'), 'music');
  execFileSync(path.join(repoRoot, 'scripts', 'make-corpus'), [folder]);
  writeTaggedSongs(folder, [
    { title: 'Maré Alta', artist: 'Banda do Porto', album: 'Cais' },
    { title: 'Rue Claire', artist: 'Élodie Blanc', album: 'Quai' },
    { title: 'Nordlys', artist: 'Björk Ørsted', album: 'Fjord' },
  ]);
  [host, browser, fake] = await Promise.all([startServeMode(), launchBrowser(), startFakeSubsonic(serverLibrary)]);
}, 120_000);

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  await fake?.close();
});

async function signIn(source: 'local' | 'both', hasTouch = false): Promise<Page> {
  await context?.close();
  let page: Page;
  ({ context, page } = await openKiosk(browser, host, { source, folder, serverUrl: fake.url, scanned: true, hasTouch }));
  return page;
}

const view = (page: Page) => page.locator('section[data-view="search"]');
const field = (page: Page) => view(page).getByRole('textbox', { name: 'Search your music' });
/** Opens Search; its field takes the keys as soon as it shows. */
async function openSearch(page: Page) {
  await page.getByRole('banner').getByRole('button', { name: 'Search', exact: true }).click();
  await expect.poll(() => field(page).getAttribute('data-active')).not.toBeNull();
}
const heading = (page: Page, name: RegExp | string) => view(page).getByRole('heading', { name });
const status = (page: Page) => view(page).getByRole('status');
/** Titles of the song rows, in page order. */
const songTitles = (page: Page) => view(page).locator('li[aria-selected] > button > span:first-of-type > span:first-child').allTextContents();
const shoot = async (page: Page, name: string) => {
  if (shotsDir) await page.screenshot({ path: path.join(repoRoot, shotsDir, `${name}.png`) });
};

/**
 * Presses each character's key on whatever has the keys, without clicking first. Keys a US
 * layout lacks ("é" on a French keyboard) go in as the browser's own key events.
 */
async function typeQuery(page: Page, text: string) {
  const cdp = await page.context().newCDPSession(page);
  for (const ch of text) {
    if (/^[\x20-\x7e]$/.test(ch)) {
      await page.keyboard.press(ch);
    } else {
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: ch, text: ch, unmodifiedText: ch });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: ch });
    }
    await page.waitForTimeout(30);
  }
  await cdp.detach();
}

describe('search screen', () => {
  it('searches both sources from a physical keyboard, highlights matches and lists each song once', async () => {
    fake.handle(serverLibrary);
    const page = await signIn('both');
    await openSearch(page);
    await expect.poll(() => view(page).getByText('Type to search your library.').isVisible()).toBe(true);
    expect(await view(page).getByText('A physical keyboard works here too. Just start typing.').isVisible()).toBe(true);
    // The field gives up the keys, then a key pressed anywhere brings them back to it.
    await page.keyboard.press('Escape');
    await expect.poll(() => field(page).getAttribute('data-active')).toBeNull();
    await view(page).getByText('Type to search your library.').click();
    const before = fake.calls('search3').length;
    await typeQuery(page, 'café');
    await expect.poll(() => field(page).innerText()).toContain('café');
    await heading(page, 'Songs (2)').waitFor();
    // One pass for the whole word: each key came within the quiet time of the last.
    expect(fake.calls('search3').slice(before).map((q) => q.get('query'))).toEqual(['café']);
    expect(await heading(page, 'Artists (1)').isVisible()).toBe(true);
    expect(await heading(page, 'Albums (1)').isVisible()).toBe(true);
    expect(await view(page).getByRole('button', { name: 'Café Society', exact: true }).isVisible()).toBe(true);
    // The first case-insensitive occurrence is marked, accents and all.
    const firstRow = view(page).locator('li[aria-selected]').first();
    expect(await firstRow.locator('mark').first().textContent()).toBe('Café');
    expect(await firstRow.innerText()).toContain('Café del Mar');
    await page.keyboard.press('Enter');
    await page.getByRole('group', { name: 'On-screen keyboard' }).waitFor({ state: 'hidden' });
    await shoot(page, 'search-results');

    // "song" is in server songs and in local ones: the local half lists only what the merged one does not.
    for (let i = 0; i < 4; i++) await page.keyboard.press('Backspace');
    await typeQuery(page, 'song');
    await expect.poll(() => songTitles(page)).toEqual(expect.arrayContaining(['Server Song', 'Song X', 'Song Y', 'Number Song']));
    const titles = await songTitles(page);
    expect(new Set(titles).size).toBe(titles.length);
  });

  it('selects, plays the selection, and starts over when Search is chosen again', async () => {
    fake.handle(serverLibrary);
    const page = await signIn('local');
    await openSearch(page);
    await typeQuery(page, 'song');
    await heading(page, /^Songs \(\d+\)$/).waitFor();
    // With the local library alone the merged half is that library: no second half.
    expect(await heading(page, /^Local Library/).count()).toBe(0);
    // Done puts the keyboard away, as a guest would before picking songs.
    await page.keyboard.press('Enter');
    await page.getByRole('group', { name: 'On-screen keyboard' }).waitFor({ state: 'hidden' });
    const row = (title: string) => view(page).locator('li[aria-selected]', { hasText: title });
    await row('Song Y').locator('button').first().click();
    await row('Song X').locator('button').first().click();
    await page.getByRole('toolbar', { name: 'Selection' }).getByText('2 selected').waitFor();
    await page.getByRole('button', { name: 'Play Selected' }).click();
    // In the order the list shows them.
    const listed = (await songTitles(page)).filter((t) => t === 'Song X' || t === 'Song Y');
    const queue = page.getByRole('complementary', { name: 'Queue' });
    await expect.poll(() => queue.locator('li').allTextContents()).toEqual(listed.map((t) => expect.stringContaining(t)));

    await page.getByRole('navigation', { name: 'Library' }).getByRole('button', { name: 'Albums', exact: true }).click();
    await openSearch(page);
    await expect.poll(() => view(page).getByText('Type to search your library.').isVisible()).toBe(true);
    expect(await field(page).innerText()).toBe('Search songs, albums and artists…');
    expect(await field(page).getAttribute('data-active')).not.toBeNull();
  });

  it("shows this device's songs while the music server is slow to answer, then the server's", async () => {
    fake.handle(serverSlow);
    try {
      const page = await signIn('both');
      await openSearch(page);
      await typeQuery(page, 'song');
      await heading(page, /^Songs \(\d+\)$/).waitFor({ timeout: 3000 });
      expect(await songTitles(page)).not.toContain('Server Song');
      await expect(status(page).textContent()).resolves.toBe('Searching…');
      await expect.poll(() => songTitles(page), { timeout: 10_000 }).toContain('Server Song');
      await expect.poll(() => status(page).textContent()).toBe('');
    } finally {
      fake.handle(serverLibrary);
    }
  });

  it('shows partial results with a notice when one source fails, and says so when all fail', async () => {
    fake.handle(serverDown);
    const page = await signIn('both');
    await openSearch(page);
    await typeQuery(page, 'song');
    await heading(page, /^Songs \(\d+\)$/).waitFor();
    await expect.poll(() => status(page).textContent()).toBe('Some of your library could not be reached. Results may be incomplete.');
    expect(await songTitles(page)).not.toContain('Server Song');
    await shoot(page, 'search-partial');

    // The local library unreachable too.
    await page.route(/\/(search|rest\/search3)\b/, (route) => (route.request().url().startsWith(fake.url) ? route.continue() : route.abort()));
    await typeQuery(page, 's');
    await view(page).getByText("Couldn't search your library. Check the connection and try again.").waitFor();
  });

  it('sends nothing for spaces, says when nothing matched, and types with the on-screen keyboard', async () => {
    fake.handle(serverLibrary);
    const page = await signIn('both');
    await openSearch(page);
    const searches: string[] = [];
    page.on('request', (r) => {
      // (The id refresh after a scan lists everything with an empty query; that is not a search.)
      if (/\/(search\?|rest\/search3)/.test(r.url()) && !r.url().includes('songCount=100000')) searches.push(r.url());
    });
    const before = fake.calls('search3').length;
    await typeQuery(page, '   ');
    await page.waitForTimeout(700);
    expect(await view(page).getByText('Type to search your library.').isVisible()).toBe(true);
    expect(searches, searches.join('\n')).toEqual([]);
    expect(fake.calls('search3').length).toBe(before);

    const keyboard = page.getByRole('group', { name: 'On-screen keyboard' });
    for (const k of ['z', 'q', 'x']) await keyboard.getByRole('button', { name: k, exact: true }).click();
    await view(page).getByText('No results for “zqx”.').waitFor();
    await shoot(page, 'search-none');
  });

  it('finds names with accents from plain letters tapped on the on-screen keyboard', async () => {
    fake.handle(serverLibrary);
    const page = await signIn('both', true);
    await page.getByRole('banner').getByRole('button', { name: 'Search', exact: true }).tap();
    const keyboard = page.getByRole('group', { name: 'On-screen keyboard' });
    await keyboard.waitFor();
    for (const [typed, title] of [
      ['mare', 'Maré Alta'],
      ['elodie', 'Rue Claire'],
      ['bjork orsted', 'Nordlys'],
    ]) {
      if (await view(page).getByRole('button', { name: 'Clear', exact: true }).count()) {
        await view(page).getByRole('button', { name: 'Clear', exact: true }).tap();
      }
      for (const ch of typed) await keyboard.getByRole('button', { name: ch === ' ' ? 'space' : ch, exact: true }).tap();
      await expect.poll(() => field(page).innerText()).toBe(typed);
      await expect.poll(() => songTitles(page), { message: typed }).toEqual([title]);
    }
  });
});
