// The session's one watcher of local scans: it polls until the scan ends, reports once,
// and stops on a failure.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { storedLocalChoice } from '../foundation/settings';
import { LocalServerError, type LocalLibraryClient } from '../library/local_library_client';
import { MergedLibraryClient } from '../library/merged_library_client';
import type { LocalLibrary } from '../library/types';
import { FIRST_SCAN_PATIENCE_MS, LibrarySession, NOT_RESPONDING } from './session';

type Status = Partial<LocalLibrary> | Error;

function fakeLocal(statuses: Status[]) {
  const local = {
    scans: [] as string[],
    polls: 0,
    getBase: async () => 'http://127.0.0.1:9',
    scan: vi.fn(async (path: string) => {
      local.scans.push(path);
    }),
    getLibrary: vi.fn(async () => {
      // Sign-in reads what the host holds before its scan; the statuses are the scan's polls.
      if (local.scans.length === 0) return { scanning: false, root: null, error: null, songs: [], albums: [] } as LocalLibrary;
      const next = statuses[Math.min(local.polls++, statuses.length - 1)];
      if (next instanceof Error) throw next;
      return { scanning: false, root: '/music', error: null, songs: [], albums: [], ...next } as LocalLibrary;
    }),
    getAliases: vi.fn(async () => ({ albums: new Map([['old', 'new']]), artists: new Map<string, string>() })),
  };
  return local;
}

const scanning = (songs: number): Status => ({ scanning: true, songs: Array(songs).fill({}), albums: [{}] as never });
const engine = () => ({ setClient: vi.fn(), setLocalClient: vi.fn(), setAudioCors: vi.fn(), refreshFavorites: vi.fn(async () => {}) });

let refreshes: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  vi.useFakeTimers();
  storedLocalChoice.write({ source: 'local', path: '/music' });
  vi.spyOn(MergedLibraryClient.prototype, 'attachLocal').mockReturnValue();
  refreshes = vi.spyOn(MergedLibraryClient.prototype, 'setLocalIds').mockReturnValue();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  localStorage.clear();
});

async function signInLocal(statuses: Status[]) {
  const local = fakeLocal(statuses);
  const e = engine();
  const session = new LibrarySession(e);
  await session.signIn({ local: local as unknown as LocalLibraryClient });
  await vi.advanceTimersByTimeAsync(0);
  return { session, local, engine: e };
}

describe('local scan at sign-in', () => {
  it('shows the first scan with its counts, then reports the finished library once and stops polling', async () => {
    const { session, local, engine: e } = await signInLocal([scanning(3), scanning(7), { songs: Array(9).fill({}) }]);
    expect(e.setClient).toHaveBeenCalledWith(session.getSnapshot().merged);
    expect(local.scans).toEqual(['/music']);
    expect(session.getSnapshot()).toMatchObject({ firstScan: true, revision: 0, scan: { phase: 'scanning', songs: 3, albums: 1 } });
    const favouritesBefore = e.refreshFavorites.mock.calls.length;

    await vi.advanceTimersByTimeAsync(1000);
    expect(session.getSnapshot().scan.songs).toBe(7);
    await vi.advanceTimersByTimeAsync(1000);
    expect(session.getSnapshot()).toMatchObject({ firstScan: false, revision: 1, scan: { phase: 'done', songs: 9 } });
    // The ids come from the library just read, not from another download.
    expect(refreshes).toHaveBeenCalledTimes(1);
    expect((refreshes.mock.calls[0][0] as LocalLibrary).songs).toHaveLength(9);
    // Stars of local songs are read again once the songs are there.
    expect(e.refreshFavorites.mock.calls.length).toBe(favouritesBefore + 1);
    // Play history saved under a regrouped album's old id follows it before screens reload.
    expect(local.getAliases).toHaveBeenCalledTimes(1);

    await vi.advanceTimersByTimeAsync(10_000);
    expect(local.polls).toBe(3);
    expect(session.getSnapshot().revision).toBe(1);
  });

  it.each([
    ['a status carrying an error', { error: 'Folder not found' }, 'Folder not found'],
    ['a failed status request', new TypeError('Failed to fetch'), NOT_RESPONDING],
  ])('stops on %s and retries on request', async (_, failure, text) => {
    const { session, local } = await signInLocal([failure, scanning(1), {}]);
    expect(session.getSnapshot().scan).toMatchObject({ phase: 'failed', error: text });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(local.polls).toBe(1);

    await session.retryScan();
    await vi.advanceTimersByTimeAsync(0);
    expect(local.scans).toHaveLength(2);
    expect(session.getSnapshot().scan.phase).toBe('scanning');
    await vi.advanceTimersByTimeAsync(1000);
    expect(session.getSnapshot()).toMatchObject({ firstScan: false, revision: 1 });
  });

  it('names what the server said when it refuses the scan, and that it is unreachable otherwise', async () => {
    for (const [error, text] of [
      [new LocalServerError('path must be absolute'), 'path must be absolute'],
      [new TypeError('Failed to fetch'), NOT_RESPONDING],
    ] as const) {
      const local = fakeLocal([{}]);
      local.scan.mockRejectedValueOnce(error);
      const session = new LibrarySession(engine());
      await session.signIn({ local: local as unknown as LocalLibraryClient });
      await vi.advanceTimersByTimeAsync(0);
      expect(session.getSnapshot().scan).toMatchObject({ phase: 'failed', error: text });
      expect(local.polls).toBe(0);
    }
  });

  it('lets a long first scan go after five minutes but keeps watching it', async () => {
    const { session, local } = await signInLocal([scanning(1)]);
    await vi.advanceTimersByTimeAsync(FIRST_SCAN_PATIENCE_MS - 2000);
    expect(session.getSnapshot().firstScan).toBe(true);
    await vi.advanceTimersByTimeAsync(3000);
    expect(session.getSnapshot().firstScan).toBe(false);
    const polls = local.polls;
    await vi.advanceTimersByTimeAsync(2400);
    expect(local.polls).toBe(polls + 2); // every 1200 ms once the main layout shows
  });

  it('skips the scan and the first-scan screen when no folder is stored', async () => {
    storedLocalChoice.write({ source: 'local' });
    const { session, local } = await signInLocal([{}]);
    expect(session.getSnapshot()).toMatchObject({ firstScan: false });
    expect(local.scans).toEqual([]);
  });
});
