// Coin-op money rules as a venue meets them: every song that plays is paid for exactly
// once, songs nobody heard cost nothing, and songs held for lack of credit go on once a
// coin arrives. "plays" lists the songs whose audio started, in order.
import { describe, expect, it } from 'vitest';
import { INSERT_COIN_NOTICE } from '../credits/credit_rules';
import { ids, playersPerTest, settle, song, songs } from './engine_fixture';

const player = playersPerTest();

const coinOp = { creditSystem: true, creditFreePlay: false, creditSongsPerCredit: 1 };

/** A coin-locked player that notes each song whose audio started playing. */
function coinPlayer(bank: number, features: Record<string, unknown> = {}) {
  const rig = player({ features: { ...coinOp, ...features }, bank });
  const plays: string[] = [];
  rig.audio.addEventListener('playing', () => {
    if (!rig.engine.getSnapshot().radio) plays.push(rig.audio.src.replace(/^nav:/, ''));
  });
  return { ...rig, plays, bank: () => rig.credits.getSnapshot().credits.bank };
}
type CoinRig = ReturnType<typeof coinPlayer>;

const end = async (r: CoinRig) => {
  r.audio.finish();
  await settle();
};

describe('coin-op: each song that plays is paid for once', () => {
  it.each<[string, number, (r: CoinRig) => Promise<void>, string, number]>([
    // what the operator or a guest does, the bank before, the steps, what plays, the bank after
    ['removing the playing song on an empty bank stops; the rest stays queued', 1, async (r) => {
      r.engine.playQueue(songs('a b c'));
      await settle();
      r.engine.removeFromQueue(0);
      await settle();
      expect(r.state()).toMatchObject({ currentIndex: -1, isPlaying: false });
      expect(ids(r.state().queue)).toBe('b c');
      expect(r.credits.getSnapshot().notice).toBe(INSERT_COIN_NOTICE);
    }, 'a', 0],
    ['removing the playing song with credit left starts the next, paid', 2, async (r) => {
      r.engine.playQueue(songs('a b c'));
      await settle();
      r.engine.removeFromQueue(0);
      await settle();
    }, 'a b', 0],
    ['play after a no-credit stop asks for a coin instead of replaying the finished song', 1, async (r) => {
      r.engine.playQueue(songs('a b'));
      await settle();
      await end(r);
      r.engine.togglePlay();
      r.engine.startParty();
      await settle();
      expect(r.state().current?.id).toBe('a');
    }, 'a', 0],
    ['a coin after a no-credit stop starts the next song, paid', 1, async (r) => {
      r.engine.playQueue(songs('a b'));
      await settle();
      await end(r);
      r.credits.pulse();
      await settle();
      expect(ids(r.state().queue)).toBe('b');
    }, 'a b', 0],
    ['play after the queue ended does not replay the last song', 2, async (r) => {
      r.engine.playQueue(songs('a'));
      await settle();
      await end(r);
      r.engine.togglePlay();
      await settle();
      expect(r.state().queue).toEqual([]);
    }, 'a', 1],
    ['repeat one: each replay is paid; an empty bank holds it', 2, async (r) => {
      r.engine.cycleRepeat();
      r.engine.cycleRepeat();
      r.engine.playQueue(songs('a'));
      await settle();
      await end(r);
      await end(r);
      r.engine.togglePlay();
      await settle();
    }, 'a a', 0],
    ['repeat all: going round again is paid', 3, async (r) => {
      r.engine.cycleRepeat();
      r.engine.playQueue(songs('a b'));
      await settle();
      await end(r);
      await end(r);
      await end(r);
    }, 'a b a', 0],
    ['repeat all with one song: each replay is paid', 2, async (r) => {
      r.engine.cycleRepeat();
      r.engine.playQueue(songs('a'));
      await settle();
      await end(r);
      await end(r);
    }, 'a a', 0],
    ['the same song queued twice in a row is paid twice', 2, async (r) => {
      r.engine.playQueue([song('a'), song('a')]);
      await settle();
      await end(r);
    }, 'a a', 0],
    ['a song that fails before it is heard costs nothing', 1, async (r) => {
      r.audio.reachesPlaying = false;
      r.engine.playQueue(songs('a b'));
      await settle();
      r.audio.reachesPlaying = true;
      r.audio.fail(2);
      await settle();
    }, 'b', 0],
    ['a failing music server does not drain the bank', 1, async (r) => {
      r.audio.reachesPlaying = false;
      r.engine.playQueue(songs('a b c'));
      await settle();
      for (let i = 0; i < 3; i++) {
        r.audio.fail(2);
        await settle();
      }
    }, '', 1],
    ['the FLAC retry of an unsupported song is the same play', 2, async (r) => {
      r.audio.reachesPlaying = false;
      r.engine.playQueue(songs('a b'));
      await settle();
      r.audio.reachesPlaying = true;
      r.audio.fail(4);
      await settle();
      expect(r.audio.src).toBe('nav:a:flac');
    }, 'a:flac', 1],
    ['a paused song played on is not paid again', 1, async (r) => {
      r.engine.playQueue(songs('a'));
      await settle();
      r.engine.togglePlay();
      r.engine.togglePlay();
      await settle();
    }, 'a a', 0],
    ['a song parked under a station continues where it was, not paid again', 1, async (r) => {
      r.engine.playQueue(songs('a'));
      await settle();
      r.audio.metadata(200);
      r.audio.at(42);
      r.engine.playRadio({ id: 'r', name: 'R', url: 'http://r/', genre: 'Jazz' });
      r.engine.stopRadio();
      r.engine.togglePlay();
      await settle();
      expect(r.audio.currentTime).toBe(42);
    }, 'a a', 0],
    ['songs added on an empty bank wait; the coin starts them', 0, async (r) => {
      r.engine.addToQueue(songs('a b'));
      await settle();
      expect(r.state().current).toBeNull();
      expect(r.credits.getSnapshot().notice).toBe(INSERT_COIN_NOTICE);
      r.credits.pulse();
      await settle();
    }, 'a', 0],
    ['a song added to an empty queue with credit starts, paid', 1, async (r) => {
      r.engine.addToQueue(songs('a'));
      await settle();
    }, 'a', 0],
    ['play on an empty bank starts nothing', 0, async (r) => {
      r.engine.playQueue(songs('a'));
      r.engine.startParty();
      r.engine.togglePlay();
      await settle();
    }, '', 0],
  ])('%s', async (_, bank, steps, plays, bankAfter) => {
    const r = coinPlayer(bank);
    await steps(r);
    expect(r.plays.join(' ')).toBe(plays);
    expect(r.bank()).toBe(bankAfter);
  });
});

describe('a queue that ran dry', () => {
  it.each([
    ['Auto DJ off', { autoDj: false }, []],
    ['Auto DJ on without favourites', { autoDj: true }, []],
    ['coin-locked with credit left', { ...coinOp, autoDj: false }, []],
  ])('%s: the finished song leaves and the next song added starts', async (_, features, favourites) => {
    const r = player({ features, bank: 2 });
    r.client.getStarred.mockResolvedValue({ song: favourites, album: [], artist: [] });
    await r.engine.refreshFavorites();
    r.engine.playQueue(songs('a'));
    await settle();
    r.audio.finish();
    await settle();
    expect(r.state()).toMatchObject({ queue: [], currentIndex: -1, isPlaying: false });

    r.engine.addToQueue(song('guest', { addedBy: 'Ana' }));
    await settle();
    expect(r.state()).toMatchObject({ current: { id: 'guest' }, isPlaying: true });
    expect(r.audio.src).toBe('nav:guest');
  });
});
