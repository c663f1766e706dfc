// @vitest-environment node
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { directoryPlans, searchStationDirectory } from './directory_search';

// A fake directory on loopback. Each mirror is a path prefix of one server; its behaviour
// is chosen per request from the query.
type Behaviour = { json: unknown } | { status: number } | { raw: string } | 'hang' | 'stall-body';
type Mirror = (q: URLSearchParams) => Behaviour;

let server: Server;
let origin = '';
let mirrors: Record<string, Mirror> = {};
let seen: Array<{ mirror: string; search: string; agent: string | undefined }> = [];
let aborted: string[] = [];
let waiters: Array<() => void> = [];

function handle(req: IncomingMessage, res: ServerResponse) {
  const url = new URL(req.url ?? '/', origin);
  const [, mirror, ...rest] = url.pathname.split('/');
  seen.push({ mirror, search: url.search, agent: req.headers['user-agent'] });
  // No keep-alive: every test starts from fresh connections.
  res.setHeader('Connection', 'close');
  waiters.forEach((w) => w());
  res.on('close', () => {
    if (!res.writableFinished) aborted.push(mirror);
  });
  const behaviour = rest.join('/') === 'json/stations/search' && mirrors[mirror] ? mirrors[mirror](url.searchParams) : { status: 404 };
  if (behaviour === 'hang') return;
  if (behaviour === 'stall-body') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.write('[{"stationuuid":');
    return;
  }
  if ('status' in behaviour) return res.writeHead(behaviour.status).end('{}');
  const body = 'raw' in behaviour ? behaviour.raw : JSON.stringify(behaviour.json);
  res.writeHead(200, { 'Content-Type': 'application/json' }).end(body);
}

/** Resolves once `mirror` has received `count` requests in all. */
function arrived(mirror: string, count = 1): Promise<void> {
  return new Promise((resolve) => {
    const check = () => {
      if (seen.filter((r) => r.mirror === mirror).length >= count) resolve();
    };
    waiters.push(check);
    check();
  });
}

const bases = (...names: string[]) => names.map((n) => `${origin}/${n}`);

beforeAll(async () => {
  server = createServer(handle);
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(async () => {
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
});
beforeEach(() => {
  mirrors = {};
  seen = [];
  aborted = [];
  waiters = [];
});
afterEach(() => {
  vi.useRealTimers();
});

const station = (uuid: string, clickcount: number | undefined, extra: Record<string, unknown> = {}) => ({
  stationuuid: uuid,
  name: `Station ${uuid}`,
  url: `http://streams.example/${uuid}`,
  url_resolved: '',
  lastcheckok: 1,
  ...(clickcount === undefined ? {} : { clickcount }),
  ...extra,
});

describe('queries', () => {
  it('sends a name query and the tag queries in the directory form, with the kiosk agent', async () => {
    mirrors.m = () => ({ json: [] });
    await expect(searchStationDirectory('  Hip-Hop / R&B ', 12, { mirrors: bases('m') })).resolves.toEqual([]);

    expect(directoryPlans('Hip-Hop / R&B')).toEqual([
      { name: 'Hip-Hop / R&B' },
      ...['hip-hop', 'hip hop', 'hiphop', 'r&b', 'hip', 'hop'].map((tag) => ({ tag })),
    ]);
    const common = 'limit=25&hidebroken=true&order=clickcount&reverse=true';
    expect(seen.map((r) => r.search).sort()).toEqual(
      [
        `?${common}&name=Hip-Hop%20%2F%20R%26B`,
        ...['hip-hop', 'hip%20hop', 'hiphop', 'r%26b', 'hip', 'hop'].map((t) => `?${common}&tagList=${t}&tagExact=true`),
      ].sort(),
    );
    expect(new Set(seen.map((r) => r.agent))).toEqual(new Set(['Vellumox kiosk']));
  });

  it.each([
    ['a one-letter text: the name query only, page of 25', 'x', 12, ['?limit=25&hidebroken=true&order=clickcount&reverse=true&name=x']],
    ['a page twice the count', 'x', 20, ['?limit=40&hidebroken=true&order=clickcount&reverse=true&name=x']],
    ['a page of at most 50', 'x', 40, ['?limit=50&hidebroken=true&order=clickcount&reverse=true&name=x']],
    ['a blank text: no request at all', '  \t ', 12, []],
  ])('%s', async (_, text, n, expected) => {
    mirrors.m = () => ({ json: [] });
    await expect(searchStationDirectory(text, n, { mirrors: bases('m') })).resolves.toEqual([]);
    expect(seen.map((r) => r.search)).toEqual(expected);
  });

  it.each([
    ['a piece of one word adds only itself', 'Jazz, Smooth-Jazz', ['jazz', 'smooth-jazz', 'smooth jazz', 'smoothjazz', 'smooth']],
    ['white space collapses', 'Deep   House|deep house', ['deep house', 'deephouse', 'deep', 'house']],
    ['one-letter words are dropped', 'a b c', ['a b c', 'abc']],
    [
      'at most six tag queries',
      'rock pop jazz soul funk disco',
      ['rock pop jazz soul funk disco', 'rockpopjazzsoulfunkdisco', 'rock', 'pop', 'jazz', 'soul'],
    ],
  ])('tag variants: %s', (_, text, tags) => {
    expect(directoryPlans(text).slice(1)).toEqual(tags.map((tag) => ({ tag })));
  });
});

describe('mirrors and deadlines', () => {
  it('moves past a failing, a garbled and a too slow mirror to the first that answers', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    mirrors = {
      broken: () => ({ status: 500 }),
      garbled: () => ({ raw: '<html>maintenance</html>' }),
      slow: () => 'hang',
      good: () => ({ json: [station('a', 3)] }),
      spare: () => ({ json: [] }),
    };
    const search = searchStationDirectory('x', 12, { mirrors: bases('broken', 'garbled', 'slow', 'good', 'spare') });
    await arrived('slow');
    await vi.advanceTimersByTimeAsync(4000);
    await expect(search).resolves.toMatchObject([{ stationuuid: 'a' }]);
    expect(seen.map((r) => r.mirror)).toEqual(['broken', 'garbled', 'slow', 'good']);
    await vi.waitUntil(() => aborted.includes('slow'));
  });

  it('gives up a mirror whose body stalls after 4000 ms, within the plan, and asks the next', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    mirrors = { stalling: () => 'stall-body', good: () => ({ json: [station('b', 1)] }) };
    const search = searchStationDirectory('x', 12, { mirrors: bases('stalling', 'good') });
    await arrived('stalling');
    await vi.advanceTimersByTimeAsync(4000);
    await expect(search).resolves.toMatchObject([{ stationuuid: 'b' }]);
    await vi.waitUntil(() => aborted.includes('stalling'));
  });

  it('gives up a query at its deadline, aborting it, while the others still count', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    mirrors = {
      first: (q) => (q.has('name') ? 'hang' : { json: [station('tagged', 9)] }),
      second: () => 'stall-body',
    };
    const search = searchStationDirectory('ab', 12, { mirrors: bases('first', 'second') });
    await arrived('first', 2);
    await vi.advanceTimersByTimeAsync(4000);
    await arrived('second');
    await vi.advanceTimersByTimeAsync(3000);
    await expect(search).resolves.toMatchObject([{ stationuuid: 'tagged' }]);
    await vi.waitUntil(() => aborted.includes('second'));
    expect(aborted).toContain('first');
  });

  it.each([
    ['every mirror fails', { status: 503 } as Behaviour, 0],
    ['every mirror hangs past the deadline', 'hang' as Behaviour, 7000],
  ])('fails as a whole when %s', async (_, behaviour, wait) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    mirrors = { one: () => behaviour, two: () => behaviour };
    const search = searchStationDirectory('rock', 12, { mirrors: bases('one', 'two') });
    const outcome = search.then(
      () => 'resolved',
      (e: Error) => e.message,
    );
    if (wait) {
      await arrived('one', 2);
      await vi.advanceTimersByTimeAsync(4000);
      await arrived('two', 2);
      await vi.advanceTimersByTimeAsync(wait - 4000);
    }
    await expect(outcome).resolves.toBe('RadioBrowser unreachable');
  });

  it('stops every query when the caller leaves', async () => {
    mirrors = { leaving: () => 'hang' };
    const leave = new AbortController();
    const search = searchStationDirectory('jazz', 12, { mirrors: bases('leaving'), signal: leave.signal });
    const queries = directoryPlans('jazz').length;
    await arrived('leaving', queries);
    leave.abort(new Error('left the radio screen'));
    await expect(search).rejects.toThrow('left the radio screen');
    await vi.waitUntil(() => aborted.filter((m) => m === 'leaving').length === queries);
  });

  it('fails when there is no mirror to ask', async () => {
    await expect(searchStationDirectory('rock', 12, { mirrors: [] })).rejects.toThrow('RadioBrowser unreachable');
  });
});

describe('merging', () => {
  it('keeps working http(s) stations once each, the more popular copy, most popular first', async () => {
    const byName = [
      station('u1', 10),
      station('dead', 99, { lastcheckok: 0 }),
      station('text-ok', 99, { lastcheckok: '1' }),
      station('ftp', 99, { url: 'ftp://streams.example/x' }),
      station('hosted', 99, { url: 'http://live.StreamTheWorld.com/abc' }),
      station('hosted-resolved', 99, { url_resolved: 'https://x.streamtheworld.com/abc' }),
      station('', 5, { name: 'Nameless', url: 'http://n.example/', country: 'first' }),
      station('resolved', 7, { url: 'ftp://old', url_resolved: 'https://new.example/', country: 'DE', codec: 'MP3', bitrate: 128 }),
      station('tie', 7),
      station('uncounted', undefined),
      station('uncounted-later', 0),
      'junk',
      null,
      [1, 2],
    ];
    const byTag = [
      station('u1', 25, { name: 'More popular copy' }),
      station('', 5, { name: 'Nameless', url: 'http://n.example/', country: 'second' }),
      station('resolved', 3),
    ];
    mirrors.m = (q) => ({ json: q.has('name') ? byName : byTag });

    const found = await searchStationDirectory('jazz', 5, { mirrors: bases('m') });
    expect(found.map((s) => [s.stationuuid || s.name, s.clickcount])).toEqual([
      ['u1', 25],
      ['resolved', 7],
      ['tie', 7],
      ['Nameless', 5],
      ['uncounted', 0],
    ]);
    expect(found[0].name).toBe('More popular copy');
    expect(found[3].country).toBe('first');
    expect(found[1]).toEqual({
      stationuuid: 'resolved',
      name: 'Station resolved',
      url: 'ftp://old',
      url_resolved: 'https://new.example/',
      lastcheckok: 1,
      clickcount: 7,
      country: 'DE',
      language: '',
      codec: 'MP3',
      bitrate: 128,
      tags: '',
    });
  });
});
