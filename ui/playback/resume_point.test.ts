import { describe, expect, it, vi } from 'vitest';
import { ids, playersPerTest, settle, song, songs } from './engine_fixture';
import { CHANGE_SAVE_MS, MAX_KEPT_ENTRIES, POSITION_SAVE_MS, ResumeKeeper, decodeResumePoint, type ResumePoint } from './resume_point';

const player = playersPerTest();
const coinOp = { creditSystem: true, creditFreePlay: false };
const station = { id: 'kexp', name: 'KEXP', url: 'http://stream.example/kexp', genre: 'Rock' };
const point = (p: Partial<ResumePoint>) => decodeResumePoint({ source: 'local', queue: songs('a b c'), currentIndex: 0, ...p })!;

describe('picking playback up after a restart', () => {
  it('plays the cut-off song from where it stood, without charging for it again', async () => {
    const p = player({ features: coinOp });
    p.engine.resume(point({ queue: songs('a b'), currentIndex: 0, position: 42, paid: true }));
    await settle();
    expect(p.audio.src).toBe('nav:a');
    expect(p.audio.currentTime).toBe(42);
    expect(p.state()).toMatchObject({ isPlaying: true, current: { id: 'a' } });
    expect(p.credits.getSnapshot().credits).toMatchObject({ bank: 0, songs: 0 });
    expect(p.recordPlay).toHaveBeenCalledTimes(1);
  });

  it('holds a song that was not yet paid until a coin comes, first in line', async () => {
    const p = player({ features: coinOp });
    p.engine.resume(point({ queue: songs('x a b'), currentIndex: 1, position: 3, paid: false }));
    await settle();
    expect(p.audio.opened).toEqual([]);
    expect(ids(p.state().queue)).toBe('a b x');
    p.credits.pulse(1);
    await settle();
    expect(p.audio.src).toBe('nav:a');
    expect(p.audio.currentTime).toBe(0);
    expect(p.credits.getSnapshot().credits.bank).toBe(0);
  });

  it('puts a station that was on back on, the queue waiting behind it', async () => {
    const p = player();
    p.engine.resume(point({ queue: songs('a b'), currentIndex: 1, position: 30, paid: true, radio: station }));
    await settle();
    expect(p.state()).toMatchObject({ radio: station, currentIndex: -1 });
    expect(ids(p.state().queue)).toBe('b a');
    expect(p.audio.src).toBe('proxy:http://stream.example/kexp#1');
  });

  it('reads back what it wrote, and drops what it cannot use', () => {
    const kept = point({ queue: [song('a', { addedBy: 'Sam' }), { title: 'no id' } as never], currentIndex: 0, volume: 7 });
    expect(kept.queue).toEqual([song('a', { addedBy: 'Sam' })]);
    expect(kept.volume).toBe(1);
    expect(decodeResumePoint({ source: 'cloud', queue: 'x', currentIndex: 4 })).toMatchObject({ source: null, queue: [], currentIndex: -1 });
    expect(decodeResumePoint('nothing')).toBeNull();
  });
});

describe('keeping the resume point', () => {
  it('saves once signed in: soon after a change, and every few seconds while music plays', async () => {
    const p = player();
    const writes: ResumePoint[] = [];
    const keeper = new ResumeKeeper(p.engine, { write: async (pt) => void writes.push(pt) });
    const stop = keeper.start();
    p.engine.playQueue([song('a', { addedBy: 'Sam' }), song('b')]);
    await vi.advanceTimersByTimeAsync(CHANGE_SAVE_MS * 2);
    expect(writes).toEqual([]); // not signed in anywhere yet

    keeper.signedIn({ source: 'both', path: '/music', server: { url: 'http://nd', username: 'dj' } });
    p.audio.at(12.34);
    await vi.advanceTimersByTimeAsync(POSITION_SAVE_MS);
    expect(writes.at(-1)).toMatchObject({
      source: 'both',
      path: '/music',
      server: { url: 'http://nd', username: 'dj' },
      queue: [{ id: 'a', addedBy: 'Sam' }, { id: 'b' }],
      currentIndex: 0,
      position: 12.3,
      paid: true,
      radio: null,
    });
    const count = writes.length;
    p.engine.next();
    await vi.advanceTimersByTimeAsync(CHANGE_SAVE_MS);
    expect(writes.length).toBeGreaterThan(count);
    expect(writes.at(-1)).toMatchObject({ queue: [{ id: 'b' }], currentIndex: 0 });
    expect(writes.map((w) => w.seq)).toEqual([...writes.map((w) => w.seq)].sort((x, y) => x - y));

    await keeper.signOut();
    expect(writes.at(-1)).toMatchObject({ source: null, queue: [{ id: 'b' }] });
    stop();
  });

  it('keeps the point read at start on disk until the player picks it up', async () => {
    const p = player();
    const writes: ResumePoint[] = [];
    const keeper = new ResumeKeeper(p.engine, { write: async (pt) => void writes.push(pt) });
    const stop = keeper.start();
    const kept = { queue: [song('a'), song('b')], currentIndex: 1, position: 40, paid: true, autoDj: false, radio: null };
    keeper.hold(kept);
    keeper.signedIn({ source: 'local', path: '/music', server: null });
    p.engine.setVolume(0.4);
    await vi.advanceTimersByTimeAsync(CHANGE_SAVE_MS * 2);
    expect(writes.length).toBeGreaterThan(1);
    for (const w of writes) expect(w).toMatchObject({ queue: [{ id: 'a' }, { id: 'b' }], currentIndex: 1, position: 40, paid: true });
    expect(writes.at(-1)!.volume).toBe(0.4);

    keeper.resumed();
    await keeper.save();
    expect(writes.at(-1)).toMatchObject({ queue: [], currentIndex: -1 });

    // Music the player has of its own replaces a point still held.
    keeper.hold(kept);
    p.engine.playQueue([song('x')]);
    await vi.advanceTimersByTimeAsync(CHANGE_SAVE_MS * 2);
    expect(writes.at(-1)).toMatchObject({ queue: [{ id: 'x' }], currentIndex: 0 });
    stop();
  });

  it('keeps a very long queue from the current song on', async () => {
    const p = player();
    const writes: ResumePoint[] = [];
    const keeper = new ResumeKeeper(p.engine, { write: async (pt) => void writes.push(pt) });
    const long = Array.from({ length: MAX_KEPT_ENTRIES + 10 }, (_, i) => song(`s${i}`));
    p.engine.playQueue(long, 5);
    await settle();
    keeper.signedIn({ source: 'local', path: '/m', server: null });
    await settle();
    expect(writes.at(-1)!.queue).toHaveLength(MAX_KEPT_ENTRIES);
    expect(writes.at(-1)!.currentIndex).toBe(0);
    expect(writes.at(-1)!.queue[0].id).toBe('s5');
  });
});
