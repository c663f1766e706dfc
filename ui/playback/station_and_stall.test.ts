import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { markRouted } from './audio_routing';
import { makePlayer, settle, songs, type Rig } from './engine_fixture';

let rig: Rig | undefined;
beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => {
  rig?.stop();
  rig = undefined;
  vi.useRealTimers();
});

const station = { id: 'kexp', name: 'KEXP', url: 'http://stream.example/kexp', genre: 'Rock' };

describe('stations', () => {
  it('plays through the proxy address without cross-origin mode, parking the song', async () => {
    rig = makePlayer();
    rig.engine.setAudioCors(true);
    rig.engine.playQueue(songs('a b'));
    await settle();
    expect(rig.audio.crossOrigin).toBe('anonymous');
    rig.engine.playRadio(station);
    expect(rig.audio.src).toBe('proxy:http://stream.example/kexp#1');
    expect(rig.audio.crossOrigin).toBeNull();
    expect(rig.state()).toMatchObject({ radio: station, isPlaying: true, duration: 0, current: { id: 'a' } });

    rig.engine.playRadio(station); // the same station again starts over on the next frame
    expect(rig.state().radio).toBeNull();
    await vi.advanceTimersByTimeAsync(16);
    expect(rig.state().radio).toEqual(station);
    expect(rig.audio.src).toBe('proxy:http://stream.example/kexp#2');

    rig.engine.next(); // a song start drops the station
    await settle();
    expect(rig.state()).toMatchObject({ radio: null, current: { id: 'b' } });
    expect(rig.audio.src).toBe('nav:b');
  });

  it.each([
    ['a network error', 2, [500, 1000, 1500]],
    ['an unsupported stream', 4, []],
  ])('retries %s n × 500 ms apart, then asks the proxy why and says it', async (_, code, delays) => {
    rig = makePlayer();
    rig.audio.reachesPlaying = false; // a station that keeps failing never plays
    rig.engine.playRadio(station);
    for (const delay of delays) {
      const opened = rig.audio.opened.length;
      rig.audio.fail(code);
      expect(rig.state().reconnecting).toBe(true);
      await vi.advanceTimersByTimeAsync(delay - 1);
      expect(rig.audio.opened.length).toBe(opened);
      await vi.advanceTimersByTimeAsync(1);
      expect(rig.audio.opened.length).toBe(opened + 1);
    }
    rig.audio.fail(code);
    await vi.advanceTimersByTimeAsync(5000);
    expect(rig.audio.opened).toHaveLength(1 + delays.length);
    // Asked through a fresh proxy address, not the one the element had.
    expect(rig.explainStation.mock.calls).toEqual([[`proxy:http://stream.example/kexp#${delays.length + 2}`]]);
    expect(rig.state()).toMatchObject({
      radio: station,
      radioError: 'The station said why.',
      radioErrorId: 'kexp',
      reconnecting: false,
      isPlaying: false,
    });
  });

  // Radio offline on a busy night: the song the station took over goes on by itself, from
  // where it stood and without another charge, and the radio screen still says why.
  it('hands the room back to the parked song when the station fails', async () => {
    rig = makePlayer({ features: { creditSystem: true, creditFreePlay: false }, bank: 1 });
    rig.engine.playQueue(songs('a b'));
    await settle();
    rig.audio.metadata(200);
    rig.audio.at(42);
    expect(rig.credits.getSnapshot().credits.bank).toBe(0);
    rig.engine.playRadio(station);
    rig.audio.fail(4);
    await vi.advanceTimersByTimeAsync(0);
    expect(rig.state()).toMatchObject({
      radio: null,
      radioError: 'The station said why.',
      radioErrorId: 'kexp',
      current: { id: 'a' },
      isPlaying: true,
    });
    expect(rig.audio.src).toBe('nav:a');
    expect(rig.audio.currentTime).toBe(42);
    expect(rig.credits.getSnapshot().credits.bank).toBe(0);
    expect(rig.credits.getSnapshot().credits.songs).toBe(1);
  });

  it('says nothing when the station was stopped before the answer came', async () => {
    rig = makePlayer();
    let answer!: (why: string) => void;
    rig.explainStation.mockImplementationOnce(() => new Promise((r) => (answer = r)));
    rig.engine.playRadio(station);
    rig.audio.fail(4);
    rig.engine.stopRadio();
    answer('too late');
    await vi.advanceTimersByTimeAsync(0);
    expect(rig.state()).toMatchObject({ radio: null, radioError: null, radioErrorId: null });
  });

  it('keeps an element routed through Web Audio in cross-origin mode for stations and songs alike', async () => {
    rig = makePlayer();
    markRouted(rig.audio);
    rig.engine.playRadio(station);
    expect(rig.audio.crossOrigin).toBe('anonymous');
    rig.engine.setAudioCors(false);
    rig.engine.stopRadio();
    rig.engine.playQueue(songs('a'));
    await settle();
    expect(rig.audio.crossOrigin).toBe('anonymous');
  });

  it('forgets earlier failures once the stream plays', async () => {
    rig = makePlayer();
    rig.engine.playRadio(station);
    for (let round = 0; round < 2; round++) {
      rig.audio.fail(2);
      await vi.advanceTimersByTimeAsync(500);
      rig.audio.emit('playing');
    }
    expect(rig.audio.opened).toHaveLength(3);
    expect(rig.state().radioError).toBeNull();
  });

  it('stopRadio cancels a pending retry', async () => {
    rig = makePlayer();
    rig.engine.playRadio(station);
    rig.audio.fail(2);
    rig.engine.stopRadio();
    await vi.advanceTimersByTimeAsync(2000);
    expect(rig.audio.opened).toHaveLength(1);
    expect(rig.state()).toMatchObject({ radio: null, radioError: null, reconnecting: false });
  });
});

describe('stall watchdog', () => {
  async function playing(position = 0) {
    rig = makePlayer();
    rig.engine.playQueue(songs('a b'));
    await settle();
    rig.audio.metadata(200);
    rig.audio.currentTime = position;
    return rig;
  }
  const loads = () => rig!.audio.opened.length;

  it('allows 30 s before the first progress', async () => {
    await playing();
    await vi.advanceTimersByTimeAsync(29_000);
    expect(loads()).toBe(1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(loads()).toBe(2);
    expect(rig!.state()).toMatchObject({ reconnecting: true, current: { id: 'a' } });
    rig!.audio.currentTime = 1; // moving again
    await vi.advanceTimersByTimeAsync(2_000);
    expect(rig!.state().reconnecting).toBe(false);
  });

  it('allows 10 s once the song has moved, and reloads it where it stopped', async () => {
    await playing();
    await vi.advanceTimersByTimeAsync(1_000);
    rig!.audio.currentTime = 5; // seen moving at the 2 s tick
    await vi.advanceTimersByTimeAsync(10_000);
    expect(loads()).toBe(1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(loads()).toBe(2);
    expect(rig!.audio.currentTime).toBe(5);
  });

  it('takes a position within 2 s of the end for no stall', async () => {
    await playing(195);
    rig!.engine.seek(198.5);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(loads()).toBe(1);
  });

  it('reloads three times, then gives up paused', async () => {
    await playing();
    await vi.advanceTimersByTimeAsync(90_000);
    expect(loads()).toBe(4);
    expect(rig!.state().reconnecting).toBe(true);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(loads()).toBe(4);
    expect(rig!.state()).toMatchObject({ reconnecting: false, isPlaying: false });
    expect(rig!.audio.paused).toBe(true);
  });

  it('reloads a stalled station through a fresh proxy address', async () => {
    rig = makePlayer();
    rig.engine.playRadio(station);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(rig.audio.opened).toEqual(['proxy:http://stream.example/kexp#1', 'proxy:http://stream.example/kexp#2']);
    expect(rig.state().reconnecting).toBe(true);
  });
});
