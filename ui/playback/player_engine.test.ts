import { describe, expect, it, vi } from 'vitest';
import { INSERT_COIN_NOTICE } from '../credits/credit_rules';
import { STORAGE_KEYS } from '../foundation/settings';
import { FakeAudio, ids, playersPerTest, settle, song, songs, type Rig } from './engine_fixture';
import { crossfadeSeconds } from './fade_controller';
import { marked } from '../library/source_failures';

const player = playersPerTest();

const coinOp = { creditSystem: true, creditFreePlay: false };
const deferred = <T,>() => {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
};

describe('loading the current song', () => {
  it('streams server songs from the client and local songs from the local client', async () => {
    const p = player();
    p.engine.playQueue([song('a'), song('b', { source: 'local', localId: 'lb' })]);
    await settle();
    expect(p.audio.src).toBe('nav:a');
    expect(p.state()).toMatchObject({ isPlaying: true, duration: 200 });
    expect(p.engine.position()).toBe(0);
    expect(p.recordPlay).toHaveBeenCalledTimes(1);

    p.engine.next();
    await settle();
    expect(p.audio.src).toBe('local:lb');
    expect(ids(p.state().queue)).toBe('b');
  });

  it('counts a song as heard only once its audio plays', async () => {
    const p = player();
    p.audio.reachesPlaying = false;
    p.engine.playQueue(songs('gone heard'));
    await settle();
    p.audio.fail(2); // the stream broke off before any audio: nothing was heard
    await settle();
    expect(p.recordPlay).not.toHaveBeenCalled();
    expect(p.state().current?.id).toBe('heard');
    p.audio.emit('playing');
    expect(p.recordPlay.mock.calls.map(([s]) => s.id)).toEqual(['heard']);
  });

  it('does not load a song whose source is missing', async () => {
    const p = player();
    p.engine.setLocalClient(null);
    p.engine.playQueue([song('l', { source: 'local' })]);
    await settle();
    expect(p.audio.opened).toEqual([]);
  });

  it('lets a newer load win over a slow address lookup for an older song', async () => {
    const p = player();
    const slow = deferred<string>();
    p.localClient.getStreamUrlAsync.mockReturnValueOnce(slow.promise);
    p.engine.playQueue([song('old', { source: 'local' })]);
    await settle();
    p.engine.playQueue([song('new')]);
    await settle();
    slow.resolve('local:old');
    await settle();
    expect(p.audio.opened).toEqual(['nav:new']);
    expect(p.state()).toMatchObject({ isPlaying: true, current: { id: 'new' } });
  });

  it('keeps isPlaying false when the element refuses to play', async () => {
    const p = player();
    p.audio.refusePlay = true;
    p.engine.playQueue(songs('a'));
    await settle();
    expect(p.state().isPlaying).toBe(false);
  });

  it('scrobbles a server song once at the threshold, never a local one', async () => {
    const p = player();
    p.engine.playQueue([song('a', { duration: 40 }), song('b', { source: 'local' })]);
    await settle();
    p.audio.metadata(40);
    p.audio.at(19.5);
    expect(p.client.scrobble).not.toHaveBeenCalled();
    p.audio.at(20);
    p.audio.at(25);
    expect(p.client.scrobble.mock.calls).toEqual([['a', true]]);
    p.engine.next();
    await settle();
    p.audio.metadata(200);
    p.audio.at(100);
    expect(p.client.scrobble).toHaveBeenCalledTimes(1);
  });
});

describe('end of a song and skipping', () => {
  const favourites = songs('f1 f2');
  it.each([
    // repeat, queue, current, Auto DJ, then: queue, current, reloaded
    ['off: the finished song leaves', 'off', 'a b c', 0, false, 'b c', 'b', true],
    ['off: last song leaves, the queue is dry', 'off', 'a', 0, false, '', undefined, false],
    ['off: last entry, songs skipped over before it play next', 'off', 'a b c', 2, true, 'a b', 'a', true],
    ['off: last song, Auto DJ picks a favourite not queued', 'off', 'f1', 0, true, 'f2', 'f2', true],
    ['all: moves on and wraps', 'all', 'a b', 1, false, 'a b', 'a', true],
    ['all: one song restarts without reloading', 'all', 'a', 0, false, 'a', 'a', false],
    ['one: restarts without reloading', 'one', 'a b', 0, false, 'a b', 'a', false],
  ])('%s', async (_, repeat, queue, start, autoDj, after, current, reloaded) => {
    const p = player({ features: { autoDj } });
    p.client.getStarred.mockResolvedValue({ song: favourites, album: [], artist: [] });
    await p.engine.refreshFavorites();
    while (p.state().repeat !== repeat) p.engine.cycleRepeat();
    p.engine.playQueue(songs(queue), start);
    await settle();
    const opened = p.audio.opened.length;
    p.audio.at(150);
    p.audio.finish();
    await settle();
    expect(ids(p.state().queue)).toBe(after);
    expect(p.state().current?.id).toBe(current);
    expect(p.audio.opened.slice(opened).some((url) => url !== '')).toBe(reloaded);
    expect(p.state().isPlaying).toBe(reloaded || repeat !== 'off');
  });

  // Play Now, or a tap on a row, skips the song that was playing: it leaves the queue, so
  // the end of the queue stops (or hands over to Auto DJ) and never brings it back.
  it.each([
    ['Play Now', (p: Rig) => p.engine.addToQueueAndPlay(songs('x y'))],
    ['a tap on a later row', (p: Rig) => p.engine.playFromIndex(2)],
  ])('%s takes the heard song out, and the end of the queue stops', async (_, pick) => {
    const p = player();
    p.engine.playQueue(songs('a b x y'));
    await settle();
    pick(p);
    await settle();
    expect(p.state().current?.id).toBe('x');
    expect(ids(p.state().queue)).not.toContain('a');
    p.audio.finish();
    await settle();
    p.audio.finish();
    await settle();
    const heard = p.audio.opened.filter((url) => url !== '');
    expect(heard.filter((url) => url === 'nav:a')).toHaveLength(1);
    expect(p.state().current?.id ?? 'nothing').not.toBe('a');
  });

  it('keeps a song that was never heard in its place when another is picked', async () => {
    const p = player();
    p.audio.reachesPlaying = false;
    p.engine.playQueue(songs('a b'));
    await settle();
    p.engine.addToQueueAndPlay(songs('x'));
    await settle();
    expect(ids(p.state().queue)).toBe('a b x');
  });

  it('skips forward on the last entry to the songs before it, else only into an Auto DJ pick', async () => {
    const p = player({ features: { autoDj: true } });
    p.engine.playQueue(songs('a b'), 1);
    await settle();
    p.engine.next();
    await settle();
    expect(ids(p.state().queue)).toBe('a');
    expect(p.audio.src).toBe('nav:a');
    p.engine.next();
    expect(ids(p.state().queue)).toBe('a');

    p.client.getStarred.mockResolvedValue({ song: songs('a z'), album: [], artist: [] });
    await p.engine.refreshFavorites();
    p.engine.next();
    await settle();
    expect(ids(p.state().queue)).toBe('z');
    expect(p.audio.src).toBe('nav:z');
  });

  it('removing the current entry starts the next; removing the current last entry stops', async () => {
    const p = player();
    p.engine.playQueue(songs('a b'));
    await settle();
    p.engine.removeFromQueue(0);
    await settle();
    expect(p.audio.src).toBe('nav:b');
    p.engine.removeFromQueue(0);
    expect(p.state()).toMatchObject({ queue: [], currentIndex: -1, isPlaying: false, duration: 0 });
    expect(p.audio.src).toBe('');
  });

  it('reloads a following entry that is the same song', async () => {
    const p = player();
    p.engine.playQueue([song('a'), song('a')]);
    await settle();
    p.audio.finish();
    await settle();
    expect(p.audio.opened).toEqual(['nav:a', 'nav:a']);
    expect(p.state().isPlaying).toBe(true);
  });
});

describe('credits', () => {
  it.each([
    [1, [9, 8, 7, 6]],
    [2, [10, 9, 9, 8]],
    [3, [10, 10, 9, 9]],
  ])('with %i song(s) per credit the bank after each start is %j', async (perCredit, banks) => {
    const p = player({ features: { ...coinOp, creditSongsPerCredit: perCredit }, bank: 10 });
    p.engine.playQueue(songs('a b c d'));
    await settle();
    const seen = [p.credits.getSnapshot().credits.bank];
    for (let i = 0; i < 3; i++) {
      p.engine.next();
      await settle();
      seen.push(p.credits.getSnapshot().credits.bank);
    }
    expect(seen).toEqual(banks);
    expect(p.credits.getSnapshot().credits.songs).toBe(4);
  });

  it('records Auto DJ starts without counting them', async () => {
    const p = player({ features: { ...coinOp, creditSongsPerCredit: 2 }, bank: 1 });
    p.client.getStarred.mockResolvedValue({ song: songs('f1 f2'), album: [], artist: [] });
    await p.engine.refreshFavorites();
    p.engine.playQueue(songs('a'));
    await settle();
    for (const expected of ['f1', 'f2']) {
      p.audio.finish();
      await settle();
      expect(p.state().current?.id).toBe(expected);
    }
    expect(p.credits.getSnapshot().credits).toMatchObject({ bank: 1, songs: 3 });
    p.engine.playQueue(songs('b')); // the second charged start
    await settle();
    expect(p.credits.getSnapshot().credits).toMatchObject({ bank: 0, songs: 4 });
  });

  it.each<[string, (r: Rig) => void]>([
    ['playQueue', (r) => r.engine.playQueue(songs('x'))],
    ['addToQueueAndPlay', (r) => r.engine.addToQueueAndPlay(songs('x'))],
    ['playFromIndex', (r) => r.engine.playFromIndex(1)],
    ['next', (r) => r.engine.next()],
    ['startParty', (r) => r.engine.startParty()],
  ])('an empty bank refuses %s with the notice', async (_, act) => {
    const p = player({ features: coinOp, bank: 1 });
    p.engine.playQueue(songs('a b'));
    await settle();
    const before = p.state();
    act(p);
    await settle();
    expect(p.state().queue).toBe(before.queue);
    expect(p.state().current).toBe(before.current);
    expect(p.audio.opened).toEqual(['nav:a']);
    expect(p.credits.getSnapshot().notice).toBe(INSERT_COIN_NOTICE);
  });

  it('queues songs on an empty queue without starting them, and the play button asks for a coin', async () => {
    const p = player({ features: coinOp });
    p.engine.addToQueue(songs('a b'));
    await settle();
    expect(p.state()).toMatchObject({ currentIndex: -1, current: null });
    p.engine.togglePlay();
    await settle();
    expect(p.state().currentIndex).toBe(-1);
    expect(p.credits.getSnapshot().notice).toBe(INSERT_COIN_NOTICE);
    expect(p.audio.opened).toEqual([]);
  });

  it('forbids seeking, restarting with previous and the crossfaded skip', async () => {
    const p = player({ features: { ...coinOp, crossfade: true }, bank: 5 });
    p.engine.playQueue(songs('a b c'));
    await settle();
    p.audio.metadata(200);
    p.audio.at(50);
    p.engine.seek(10);
    expect(p.audio.currentTime).toBe(50);

    p.engine.next(); // at once, no fade
    await settle();
    expect(p.state().current?.id).toBe('b');
    p.audio.metadata(200);
    p.audio.at(50);
    p.engine.prev(); // not a restart: the entry before, wrapping to the last
    await settle();
    expect(p.state().current?.id).toBe('c');
    expect(p.audio.src).toBe('nav:c');
  });
});

describe('previous, seek and shuffle', () => {
  it('restarts past 3 s, otherwise goes to the entry before', async () => {
    const p = player();
    p.engine.playQueue(songs('a b'), 1);
    await settle();
    p.audio.metadata(200);
    p.audio.at(3.5);
    p.engine.prev();
    expect(p.audio.currentTime).toBe(0);
    expect(p.state().current?.id).toBe('b');
    p.engine.prev();
    await settle();
    expect(p.state().current?.id).toBe('a');
  });

  it('ignores a seek before the metadata, then clamps to the duration', async () => {
    const p = player();
    p.engine.playQueue(songs('a'));
    await settle();
    p.engine.seek(50);
    expect(p.audio.currentTime).toBe(0);
    p.audio.metadata(120);
    p.engine.seek(500);
    expect(p.audio.currentTime).toBe(120);
    expect(p.engine.position()).toBe(120);
  });

  it('shuffles the rest behind the current song', async () => {
    const p = player();
    p.engine.playQueue(songs('a b c d'), 2);
    await settle();
    p.engine.toggleShuffle();
    expect(p.state().currentIndex).toBe(0);
    expect(p.state().queue[0].id).toBe('c');
    expect([...p.state().queue.map((s) => s.id)].sort().join(' ')).toBe('a b c d');
    expect(p.audio.opened).toEqual(['nav:c']);
  });
});

describe('crossfade', () => {
  it.each([
    [{ crossfade: false, crossfadeSec: 5 }, 0],
    [{ crossfade: true, crossfadeSec: 0 }, 3],
    [{ crossfade: true, crossfadeSec: 4.6 }, 5],
    [{ crossfade: true, crossfadeSec: 40 }, 10],
    [{ crossfade: true, crossfadeSec: 0.2 }, 1],
  ])('length of %j is %i s', (f, sec) => {
    expect(crossfadeSeconds(f)).toBe(sec);
  });

  it('fades out inside the window and fades the next song in after it loads', async () => {
    const p = player({ features: { crossfade: true, crossfadeSec: 3 } });
    p.engine.setVolume(0.8);
    p.engine.playQueue(songs('a b'));
    await settle();
    p.audio.metadata(100);
    p.audio.at(96.5);
    await vi.advanceTimersByTimeAsync(200);
    expect(p.audio.volume).toBe(0.8);

    p.audio.at(97.5); // 2.5 s left
    await vi.advanceTimersByTimeAsync(1250);
    expect(p.audio.volume).toBeCloseTo(0.4, 1);
    await vi.advanceTimersByTimeAsync(1300);
    expect(p.audio.volume).toBe(0);

    p.audio.finish();
    await settle();
    expect(p.audio.src).toBe('nav:b');
    expect(p.audio.volume).toBe(0);
    await vi.advanceTimersByTimeAsync(1500);
    expect(p.audio.volume).toBeCloseTo(0.4, 1);
    await vi.advanceTimersByTimeAsync(1600);
    expect(p.audio.volume).toBe(0.8);
  });

  it('starts no fade-out with 0.4 s or less left', async () => {
    const p = player({ features: { crossfade: true } });
    p.engine.playQueue(songs('a b'));
    await settle();
    p.audio.metadata(100);
    p.audio.at(99.65);
    await vi.advanceTimersByTimeAsync(400);
    expect(p.audio.volume).toBe(0.25);
  });

  it('performs one skip for two quick presses of next, fading out first', async () => {
    const p = player({ features: { crossfade: true } });
    p.engine.playQueue(songs('a b c'));
    await settle();
    p.engine.next();
    await vi.advanceTimersByTimeAsync(100);
    p.engine.next();
    expect(p.state().current?.id).toBe('a');
    await vi.advanceTimersByTimeAsync(300);
    expect(p.state().current?.id).toBe('b');
    expect(ids(p.state().queue)).toBe('b c');
    expect(p.audio.volume).toBe(0);
    await vi.advanceTimersByTimeAsync(3000);
    expect(p.audio.volume).toBe(0.25);
    expect(ids(p.state().queue)).toBe('b c');
  });
});

describe('failing songs', () => {
  it('retries a server song once as FLAC, then advances', async () => {
    const p = player();
    p.engine.playQueue([song('a', { albumId: 'x' }), song('b')]);
    await settle();
    p.audio.fail(4);
    await settle();
    expect(p.audio.src).toBe('nav:a:flac');
    p.audio.fail(4);
    await settle();
    expect(p.audio.opened).toEqual(['nav:a', 'nav:a:flac', 'nav:b']);
    expect(ids(p.state().queue)).toBe('b');
  });

  it('advances at once on other errors and for local songs', async () => {
    const p = player();
    p.engine.playQueue([song('a'), song('l', { source: 'local' }), song('c')]);
    await settle();
    p.audio.fail(2);
    await settle();
    p.audio.fail(4);
    await settle();
    expect(p.audio.opened).toEqual(['nav:a', 'local:l', 'nav:c']);
  });
});

describe('preferences', () => {
  it('writes the three fields 400 ms after the last change', async () => {
    const p = player();
    p.engine.setVolume(0.5);
    await vi.advanceTimersByTimeAsync(300);
    p.engine.cycleRepeat();
    p.engine.toggleMute();
    await vi.advanceTimersByTimeAsync(399);
    expect(localStorage.getItem(STORAGE_KEYS.prefs)).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.prefs)!)).toEqual({ volume: 0.5, muted: true, repeat: 'all' });
    expect(p.audio.volume).toBe(0);
  });

  it('starts from the stored preferences', () => {
    localStorage.setItem(STORAGE_KEYS.prefs, JSON.stringify({ volume: 3, muted: 'yes', repeat: 'one' }));
    const p = player();
    expect(p.state()).toMatchObject({ volume: 1, muted: false, repeat: 'one' });
    expect(p.audio.volume).toBe(1);
  });
});

describe('favourites', () => {
  it('shows a star at once and takes it back when the source refuses', async () => {
    const p = player();
    const refused = deferred<void>();
    p.client.star.mockReturnValueOnce(refused.promise.then(() => Promise.reject(new Error('no'))));
    const pending = p.engine.toggleStarSong(song('s'));
    expect(p.state().favoriteIds.has('s')).toBe(true);
    expect(ids(p.state().favoriteSongs)).toBe('s');
    refused.resolve();
    await pending;
    expect(p.state().favoriteIds.has('s')).toBe(false);
    expect(p.state().favoriteSongs).toEqual([]);
  });

  it('keeps the picks of a source that could not answer', async () => {
    const p = player();
    p.client.getStarred.mockResolvedValueOnce({ song: [song('n1'), song('l1', { source: 'local' })], album: [{ id: 'al', name: 'x' }], artist: [] });
    await p.engine.refreshFavorites();
    const outage = marked({ song: [song('l2', { source: 'local' })], album: [], artist: [] }, [
      { source: 'navidrome', message: 'Server responded 502' },
    ]);
    p.client.getStarred.mockResolvedValueOnce(outage);
    await p.engine.refreshFavorites();
    expect(ids(p.state().favoriteSongs)).toBe('l2 n1');
    expect([...p.state().favoriteAlbumIds]).toEqual(['al']);
  });

  it('stars an artist, its albums and their songs in order', async () => {
    const p = player();
    p.client.getArtist.mockResolvedValue({
      artist: { id: 'ar', name: 'Ar' },
      album: [{ id: 'al1', name: '1' }, { id: 'al2', name: '2' }],
    });
    p.client.getAlbum.mockImplementation(async (id: string) => ({ id, name: id, song: [song(`${id}-s`)] }));
    await p.engine.toggleStarArtist('ar');
    expect(p.client.star.mock.calls.map((c) => c[0])).toEqual([
      { artistId: 'ar' },
      { albumId: 'al1' },
      { id: 'al1-s' },
      { albumId: 'al2' },
      { id: 'al2-s' },
    ]);
    expect([...p.state().favoriteAlbumIds]).toEqual(['al1', 'al2']);
    expect(ids(p.state().favoriteSongs)).toBe('al1-s al2-s');
  });
});

describe('after a station', () => {
  it('leaves the parked song paused and loads it afresh on play', async () => {
    const p = player();
    p.engine.playQueue(songs('a'));
    await settle();
    p.engine.playRadio({ id: 'r', name: 'R', url: 'http://r/', genre: 'Pop' });
    expect(p.state().current?.id).toBe('a');
    p.engine.stopRadio();
    expect(p.state()).toMatchObject({ radio: null, isPlaying: false });
    p.engine.togglePlay();
    await settle();
    expect(p.audio.opened).toEqual(['nav:a', 'proxy:http://r/#1', 'nav:a']);
    expect(p.state().isPlaying).toBe(true);
  });
});

it('hands HTMLAudioElement-shaped fakes the preload mode', () => {
  const audio = new FakeAudio();
  player({ deps: { audio } });
  expect(audio.preload).toBe('auto');
});
