// The album note lookup against fake MusicBrainz and Wikipedia services on loopback.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { lookupAlbumSnippet, titleFromWikipediaUrl } from './album_snippet';

type Answer = { status?: number; body: unknown };
let server: http.Server;
let base: string;
const asked: URL[] = [];
let answer: (url: URL) => Answer = () => ({ status: 404, body: {} });

beforeAll(async () => {
  server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://fake');
    asked.push(url);
    const a = answer(url);
    res.writeHead(a.status ?? 200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(a.body));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise((r) => server.close(r)));
afterEach(() => {
  asked.length = 0;
  localStorage.clear();
});

const services = () => ({ musicbrainz: `${base}/mb`, wikipedia: `${base}/wp` });
const extract = { query: { pages: { '12': { extract: '\n  OK Computer is the third   studio album.\nMore text.' } } } };

describe('album notes', () => {
  it('follows the release to its Wikipedia article, and keeps the answer', async () => {
    answer = (url) =>
      url.pathname === '/mb/ws/2/release/'
        ? { body: { releases: [{ relations: [{ type: 'url', url: { resource: 'https://en.wikipedia.org/wiki/OK_Computer?x=1#y' } }] }] } }
        : { body: extract };
    const first = await lookupAlbumSnippet('OK Computer', 'Radiohead', { services: services() });
    expect(first).toEqual({ snippet: 'OK Computer is the third studio album.', url: `${base}/wp/wiki/OK_Computer` });
    expect(asked[0].searchParams.get('query')).toBe('release:"OK Computer" AND artist:"Radiohead"');
    expect(asked[1].searchParams.get('titles')).toBe('OK Computer');

    asked.length = 0;
    await expect(lookupAlbumSnippet('ok computer', 'RADIOHEAD', { services: services() })).resolves.toEqual(first);
    expect(asked).toHaveLength(0);
  });

  it('searches Wikipedia when MusicBrainz cannot help, and asks again next time after a failure', async () => {
    answer = (url) =>
      url.pathname.startsWith('/mb') ? { status: 503, body: {} } : url.searchParams.get('list') === 'search' ? { body: { query: { search: [{ title: 'Blue (album)' }] } } } : { body: extract };
    const note = await lookupAlbumSnippet('Blue', 'Joni Mitchell', { services: services() });
    expect(note.url).toBe(`${base}/wp/wiki/Blue_(album)`);
    expect(asked.find((u) => u.searchParams.get('list') === 'search')?.searchParams.get('srsearch')).toBe('Joni Mitchell Blue music');
    asked.length = 0;
    await lookupAlbumSnippet('Blue', 'Joni Mitchell', { services: services() });
    expect(asked.length).toBeGreaterThan(0);
  });

  it('forgets notes after 720 hours', async () => {
    answer = (url) => (url.pathname.startsWith('/mb') ? { body: { releases: [] } } : { body: { query: { search: [] } } });
    let t = 1_000;
    await expect(lookupAlbumSnippet('Nothing', 'Nobody', { services: services(), now: () => t })).resolves.toEqual({ snippet: null });
    asked.length = 0;
    t += 719 * 3_600_000;
    await lookupAlbumSnippet('Nothing', 'Nobody', { services: services(), now: () => t });
    expect(asked).toHaveLength(0);
    t += 2 * 3_600_000;
    await lookupAlbumSnippet('Nothing', 'Nobody', { services: services(), now: () => t });
    expect(asked.length).toBeGreaterThan(0);
  });

  it.each([
    ['https://en.wikipedia.org/wiki/Caf%C3%A9_Tacvba', 'Café Tacvba'],
    ['not a url', null],
  ])('reads the article title of %s', (url, title) => {
    expect(titleFromWikipediaUrl(url)).toBe(title);
  });
});
