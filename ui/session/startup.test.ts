// A restart with nobody at the screen: the kiosk signs in where it was and the music
// picks up where it stopped; without a kept server sign-in, the sign-in screen shows and
// the queue waits for whoever signs in.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LocalLibraryClient } from '../library/local_library_client';
import { storedLocalChoice } from '../foundation/settings';
import { MergedLibraryClient } from '../library/merged_library_client';
import type { MusicServerClient } from '../library/music_server_client';
import type { LocalLibrary } from '../library/types';
import { song } from '../playback/engine_fixture';
import { decodeResumePoint, type ResumePoint } from '../playback/resume_point';
import { SERVER_SILENT, SERVER_UNREACHABLE, SignInError } from './connect';
import { LibrarySession } from './session';
import { START_TROUBLE, Startup, type StartupDeps } from './startup';
import { RETRY_DELAYS_MS, retryDelay } from '../screen/useLoad';

const localSong = (id: string) => song(id, { source: 'local', localId: id });

function fakeLocal() {
  let scanning = true;
  return {
    finish: () => (scanning = false),
    getBase: async () => 'http://127.0.0.1:9',
    scan: vi.fn(async () => true),
    getScanStatus: vi.fn(async () => ({ scanning, generation: scanning ? 0 : 1, songs: 0, albums: 0 })),
    getLibrary: vi.fn(async () => ({ scanning, root: '/music', error: null, songs: [], albums: [] }) as unknown as LocalLibrary),
    getAliases: vi.fn(async () => ({ albums: new Map<string, string>(), artists: new Map<string, string>() })),
  };
}

function rig(point: Partial<ResumePoint> | null, kept: unknown = null) {
  const local = fakeLocal();
  const engineCalls = { setClient: vi.fn(), setLocalClient: vi.fn(), setAudioCors: vi.fn(), refreshFavorites: vi.fn(async () => {}) };
  const session = new LibrarySession(engineCalls);
  const snapshot = { muted: false, repeat: 'off' };
  const engine = {
    resume: vi.fn(),
    setVolume: vi.fn(),
    getSnapshot: () => snapshot,
    toggleMute: vi.fn(() => (snapshot.muted = !snapshot.muted)),
    cycleRepeat: vi.fn(() => (snapshot.repeat = snapshot.repeat === 'off' ? 'all' : snapshot.repeat === 'all' ? 'one' : 'off')),
  };
  const keeper = { signedIn: vi.fn(), signOut: vi.fn(async () => {}), hold: vi.fn(), resumed: vi.fn() };
  const connect = vi.fn(async (form: { source: string; password: string }) => ({
    clients: { server: null, local: form.source === 'navidrome' ? null : (local as unknown as LocalLibraryClient) },
    signedInTo: { source: form.source as never, path: '/music', server: null },
  }));
  const startup = new Startup({
    session,
    engine: engine as unknown as StartupDeps['engine'],
    keeper,
    read: async () => (point ? decodeResumePoint({ source: 'local', path: '/music', ...point }) : null),
    readSignIn: async () => kept,
    connect: connect as unknown as StartupDeps['connect'],
  });
  return { startup, session, engine, keeper, connect, local };
}

beforeEach(() => {
  vi.useFakeTimers();
  storedLocalChoice.write({ source: 'local', path: '/music' }); // as the real connect leaves it
  vi.spyOn(MergedLibraryClient.prototype, 'attachLocal').mockReturnValue();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('start-up', () => {
  it('signs in to the local library by itself and resumes once the scan has found the files', async () => {
    const r = rig({ queue: [localSong('a'), localSong('b')], currentIndex: 1, position: 40, paid: true, volume: 0.6, muted: true, repeat: 'one' });
    expect(r.session.getSnapshot().starting).toBe(true);
    await r.startup.begin();
    expect(r.session.getSnapshot()).toMatchObject({ starting: false });
    expect(r.session.getSnapshot().merged).not.toBeNull();
    expect(r.keeper.signedIn).toHaveBeenCalledWith({ source: 'local', path: '/music', server: null });
    expect(r.engine.setVolume).toHaveBeenCalledWith(0.6);
    expect(r.engine.getSnapshot()).toEqual({ muted: true, repeat: 'one' });
    expect(r.engine.resume).not.toHaveBeenCalled(); // the scan is still finding the files
    // Meanwhile the point read stays the one kept, so a restart now loses nothing.
    expect(r.keeper.hold).toHaveBeenCalledWith(expect.objectContaining({ currentIndex: 1, position: 40 }));
    expect(r.keeper.hold.mock.invocationCallOrder[0]).toBeLessThan(r.keeper.signedIn.mock.invocationCallOrder[0]);
    expect(r.keeper.resumed).not.toHaveBeenCalled();
    r.local.finish();
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.engine.resume).toHaveBeenCalledTimes(1);
    expect(r.keeper.resumed).toHaveBeenCalledTimes(1);
    expect(r.engine.resume.mock.calls[0][0]).toMatchObject({ currentIndex: 1, position: 40, paid: true });
  });

  it('signs in to the music server only with the sign-in the host keeps', async () => {
    const kept = { url: 'http://nd:4533', username: 'dj', password: 's3cret' };
    const signedIn = rig({ source: 'navidrome', queue: [song('a')], currentIndex: 0 }, kept);
    await signedIn.startup.begin();
    expect(signedIn.connect).toHaveBeenCalledWith(expect.objectContaining({ source: 'navidrome', url: kept.url, username: 'dj', password: 's3cret' }));
    expect(signedIn.engine.resume).toHaveBeenCalledTimes(1); // server songs need no scan

    const none = rig({ source: 'navidrome', queue: [song('a')], currentIndex: 0 }, null);
    await none.startup.begin();
    expect(none.connect).not.toHaveBeenCalled();
    expect(none.session.getSnapshot()).toMatchObject({ starting: false, merged: null });
    // Whoever signs in on the screen gets the queue back.
    const server = { config: { url: 'http://127.0.0.1:9' } } as unknown as MusicServerClient;
    await none.startup.signedIn({ server, local: null }, { source: 'navidrome', path: '', server: { url: 'http://127.0.0.1:9', username: 'dj' } });
    expect(none.engine.resume).toHaveBeenCalledTimes(1);
  });

  it('keeps trying while the music server does not answer, and signs in by itself when it does', async () => {
    const kept = { url: 'http://nd:4533', username: 'dj', password: 's3cret' };
    const r = rig({ source: 'navidrome', queue: [song('a')], currentIndex: 0 }, kept);
    r.connect.mockRejectedValueOnce(new SignInError(SERVER_UNREACHABLE)).mockRejectedValueOnce(new SignInError(SERVER_SILENT));
    await r.startup.begin();
    expect(r.session.getSnapshot()).toMatchObject({ starting: false, merged: null, startTrouble: START_TROUBLE });
    await vi.advanceTimersByTimeAsync(retryDelay(1));
    expect(r.connect).toHaveBeenCalledTimes(2);
    expect(r.keeper.signedIn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(retryDelay(2));
    expect(r.connect).toHaveBeenCalledTimes(3);
    expect(r.session.getSnapshot()).toMatchObject({ startTrouble: null });
    expect(r.keeper.signedIn).toHaveBeenCalledTimes(1);
    expect(r.engine.resume).toHaveBeenCalledTimes(1);
    // The address stays off the device as the operator left it.
    expect(r.connect.mock.calls.every(([form]) => (form as unknown as { rememberServer: boolean }).rememberServer === false)).toBe(true);

    // A refused password is not sent again; a sign-in on the screen ends the tries.
    const refused = rig({ source: 'navidrome', queue: [song('a')], currentIndex: 0 }, kept);
    refused.connect.mockRejectedValueOnce(new SignInError('Wrong username or password.'));
    await refused.startup.begin();
    await vi.advanceTimersByTimeAsync(RETRY_DELAYS_MS.at(-1)! * 2);
    expect(refused.connect).toHaveBeenCalledTimes(1);
    expect(refused.session.getSnapshot().startTrouble).toBeNull();

    const overtaken = rig({ source: 'navidrome', queue: [song('a')], currentIndex: 0 }, kept);
    overtaken.connect.mockRejectedValue(new SignInError(SERVER_UNREACHABLE));
    await overtaken.startup.begin();
    const server = { config: { url: 'http://127.0.0.1:9' } } as unknown as MusicServerClient;
    await overtaken.startup.signedIn({ server, local: null }, { source: 'navidrome', path: '', server: { url: 'http://127.0.0.1:9', username: 'dj' } });
    await vi.advanceTimersByTimeAsync(RETRY_DELAYS_MS.at(-1)! * 2);
    expect(overtaken.connect).toHaveBeenCalledTimes(1);
    expect(overtaken.engine.resume).toHaveBeenCalledTimes(1);
  });

  it('shows the sign-in screen on a first start and when signing in by itself fails', async () => {
    const first = rig(null);
    await first.startup.begin();
    expect(first.session.getSnapshot()).toMatchObject({ starting: false, merged: null });
    expect(first.connect).not.toHaveBeenCalled();

    const failing = rig({ queue: [] });
    failing.connect.mockRejectedValueOnce(new Error('Local Library server is not responding.'));
    await failing.startup.begin();
    expect(failing.session.getSnapshot()).toMatchObject({ starting: false, merged: null });
  });
});
