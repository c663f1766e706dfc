// The session's one watcher of local scans: it polls the scan's status until it ends, reads
// the catalogue once, and stops on a failure; between scans it notices the ones the host
// ran by itself without downloading the catalogue on a timer.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { storedLocalChoice } from '../foundation/settings';
import { LocalServerError, type LocalLibraryClient } from '../library/local_library_client';
import { MergedLibraryClient } from '../library/merged_library_client';
import type { LocalLibrary, LocalScanStatus } from '../library/types';
import { FIRST_SCAN_PATIENCE_MS, LibrarySession, NOT_RESPONDING, RESCAN_FAILED_MS, WATCH_MS } from './session';

type Status = Partial<LocalLibrary> | Error;

const libraryOf = (status: Partial<LocalLibrary>) =>
  ({ scanning: false, root: '/music', error: null, songs: [], albums: [], ...status }) as LocalLibrary;

/**
 * A library server whose scans answer `statuses` in turn, one per status request while the
 * scan runs, the last one again and again; a status that is not scanning ends the scan,
 * with that catalogue. It may also scan by itself, as when its folder changes.
 */
function fakeLocal(statuses: Status[]) {
  let at = 0;
  let running = false;
  let bySelf: Partial<LocalLibrary> | null = null; // the catalogue its own scan will end with
  let last: LocalLibrary | null = null; // the catalogue of the last scan ended
  const local = {
    scans: [] as string[],
    /** Status requests answered while a scan asked for ran. */
    polls: 0,
    /** Catalogue downloads after sign-in's own. */
    reads: 0,
    generation: 0,
    /** The next scan asked for finds it busy (answers "started": false) and runs on. */
    busy: false,
    getBase: async () => 'http://127.0.0.1:9',
    scan: vi.fn(async (path: string): Promise<boolean> => {
      local.scans.push(path);
      running = true;
      const started = !local.busy;
      local.busy = false;
      return started;
    }),
    getScanStatus: vi.fn(async (): Promise<LocalScanStatus> => {
      const counts = (l: Partial<LocalLibrary> | null) => ({ songs: l?.songs?.length ?? 0, albums: l?.albums?.length ?? 0 });
      if (bySelf) return { scanning: true, generation: local.generation, ...counts(last) };
      if (!running) return { scanning: false, generation: local.generation, ...counts(last) };
      local.polls++;
      const next = statuses[Math.min(at++, statuses.length - 1)];
      if (next instanceof Error) {
        running = false;
        throw next;
      }
      if (next.scanning) return { scanning: true, generation: local.generation, ...counts(next) };
      running = false;
      local.generation++;
      last = libraryOf(next);
      return { scanning: false, generation: local.generation, ...counts(next) };
    }),
    getLibrary: vi.fn(async () => {
      // Sign-in reads what the host holds before its scan.
      if (local.scans.length === 0) return libraryOf({ root: null });
      local.reads++;
      return { ...(last ?? libraryOf({})), scanning: running || bySelf !== null };
    }),
    getAliases: vi.fn(async () => ({ albums: new Map([['old', 'new']]), artists: new Map<string, string>() })),
    /** The host starts a scan by itself, which ends (`endScan`) with this catalogue. */
    startScanBySelf(result: Partial<LocalLibrary>) {
      bySelf = result;
    },
    endScan() {
      local.generation++;
      last = libraryOf(bySelf ?? {});
      bySelf = null;
    },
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
    // While it ran only its status was asked for: the catalogue came down once, at the end.
    expect(local.reads).toBe(1);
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

describe('scans the host runs by itself', () => {
  const songs = (n: number) => ({ songs: Array(n).fill({}) });

  it('are noticed by their status every few seconds, the catalogue read once each has ended', async () => {
    const { session, local, engine: e } = await signInLocal([songs(2)]);
    expect(session.getSnapshot()).toMatchObject({ revision: 1, scan: { phase: 'done', songs: 2 } });
    const asked = local.getScanStatus.mock.calls.length;
    await vi.advanceTimersByTimeAsync(20 * WATCH_MS);
    expect(local.getScanStatus.mock.calls.length).toBe(asked + 20);
    expect(local.reads).toBe(1);

    // Songs copied into the folder: nothing is downloaded while the host scans.
    local.startScanBySelf(songs(3));
    await vi.advanceTimersByTimeAsync(5 * WATCH_MS);
    expect(local.reads).toBe(1);
    expect(session.getSnapshot().revision).toBe(1);
    local.endScan();
    await vi.advanceTimersByTimeAsync(WATCH_MS);
    expect(session.getSnapshot()).toMatchObject({ revision: 2, scan: { phase: 'done', songs: 3 } });
    expect(local.reads).toBe(2);
    expect((refreshes.mock.calls.at(-1)![0] as LocalLibrary).songs).toHaveLength(3);
    expect(e.refreshFavorites).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(10 * WATCH_MS);
    expect(local.reads).toBe(2);
    // None of it was a scan the kiosk asked for.
    expect(local.scans).toEqual(['/music']);
  });

  it('show a drive pulled out and put back: the warning over the kept catalogue, then gone', async () => {
    const { session, local } = await signInLocal([songs(2)]);
    local.startScanBySelf({ ...songs(2), error: 'Folder not found' });
    local.endScan();
    await vi.advanceTimersByTimeAsync(WATCH_MS);
    expect(session.getSnapshot()).toMatchObject({ revision: 2, firstScan: false, scan: { phase: 'failed', error: 'Folder not found', songs: 2 } });

    // Back before the kiosk's own retry: the host's scan clears the warning.
    local.startScanBySelf(songs(4));
    local.endScan();
    await vi.advanceTimersByTimeAsync(WATCH_MS);
    expect(session.getSnapshot()).toMatchObject({ revision: 3, scan: { phase: 'done', error: 'Folder not found', songs: 4 } });
    // The kiosk's retry that was due is called off.
    await vi.advanceTimersByTimeAsync(RESCAN_FAILED_MS);
    expect(local.scans).toEqual(['/music']);
  });

  it('holding up the scan asked for, for another folder: it is asked for again', async () => {
    const local = fakeLocal([{ ...songs(1), root: '/old' }, songs(2)]);
    local.busy = true;
    const session = new LibrarySession(engine());
    await session.signIn({ local: local as unknown as LocalLibraryClient });
    await vi.advanceTimersByTimeAsync(1000);
    expect(local.scans).toEqual(['/music', '/music']);
    expect(session.getSnapshot()).toMatchObject({ revision: 1, scan: { phase: 'done', songs: 2 } });
  });
});
