import { describe, expect, it } from 'vitest';
import type { Song } from '../library/types';
import type { PlayerState } from '../playback/player_types';
import { GuestLink, publishedState, songFromServer, type LinkDeps } from './guest_link';
import type { Control } from './guest_queue_client';

const song = (id: string, extra: Partial<Song> = {}): Song => ({ id, title: id, artist: 'A', album: 'B', ...extra });

function rig(opts: { pending?: Record<string, unknown>[]; controls?: Control[]; serverStation?: boolean; takes?: { songs: Record<string, unknown>[]; epoch: string }[] } = {}) {
  const calls: string[] = [];
  const published: unknown[] = [];
  const state = {
    queue: [song('q0'), song('q1', { source: 'local', localId: 'q1' })],
    current: song('q0'),
    isPlaying: true,
    volume: 0.5,
    muted: false,
    favoriteIds: new Set(['q0']),
    radio: null,
  } as unknown as PlayerState;
  const deps: LinkDeps = {
    client: {
      getInfo: async () => ({ baseUrl: 'http://x', urls: [] }),
      getPending: async (applied, epoch) => {
        calls.push(`take ${applied} ${epoch}`);
        return opts.takes?.shift() ?? { songs: opts.pending ?? [], epoch: 'e1' };
      },
      getControls: async () => opts.controls ?? [],
      publishState: async (s) => void published.push(s),
      getRadioStation: async (id) => {
        calls.push(`ask server ${id}`);
        return opts.serverStation ? { id, name: 'From Server', url: 'http://radio', genre: 'Jazz' } : null;
      },
    },
    player: {
      getSnapshot: () => state,
      position: () => 12.3456,
      addToQueue: (s) => void calls.push(`add ${JSON.stringify(s)}`),
      togglePlay: () => void calls.push('togglePlay'),
      next: () => void calls.push('next'),
      prev: () => void calls.push('prev'),
      seek: (v) => void calls.push(`seek ${v}`),
      setVolume: (v) => void calls.push(`volume ${v}`),
      toggleMute: () => void calls.push('mute'),
      toggleStarSong: async (s) => void calls.push(`star ${s.id}`),
      removeFromQueue: (i) => void calls.push(`remove ${i}`),
      playRadio: (s) => void calls.push(`radio ${s.id} ${s.genre}`),
      stopRadio: () => void calls.push('stop radio'),
    },
    radioEnabled: () => true,
    stations: () => [{ id: 'c1', name: 'Mine', genre: 'Custom' }],
    findStation: (id) => (id === 'c1' ? { id: 'c1', name: 'Mine', url: 'http://mine', genre: 'Custom' } : undefined),
  };
  return { link: new GuestLink(deps), calls, published, state, deps };
}

describe('the guest link', () => {
  it.each<[string, Control[], string[]]>([
    ['volume over, under and as text', [{ action: 'set_volume', value: 150 }, { action: 'set_volume', value: -5 }, { action: 'set_volume', value: '50' }], ['volume 1', 'volume 0']],
    ['remove by whole index only', [{ action: 'remove', value: 2.5 }, { action: 'remove', value: 0 }], ['remove 0']],
    ['a stale index with the key removes the entry that carries it', [{ action: 'remove', value: 0, key: 'local:q1' }], ['remove 1']],
    ['a key no entry carries removes nothing', [{ action: 'remove', value: 1, key: 'navidrome:gone' }, { action: 'remove', value: 7 }], []],
    ['seek needs a number', [{ action: 'seek', value: '10' }, { action: 'seek', value: 42 }], ['seek 42']],
    ['transport and star', [{ action: 'play_pause' }, { action: 'next' }, { action: 'prev' }, { action: 'toggle_mute' }, { action: 'star' }], ['togglePlay', 'next', 'prev', 'mute', 'star q0']],
    ['a custom station plays without asking the server', [{ action: 'play_radio', value: 'c1' }], ['radio c1 Custom']],
    ['no station for an empty id or an address', [{ action: 'play_radio', value: '' }, { action: 'play_radio', value: 5 }], []],
    ['unknown actions are dropped', [{ action: 'format_disk' }, { action: 'stop_radio' }], ['stop radio']],
  ])('applies controls: %s', async (_, controls, expected) => {
    const { link, calls } = rig({ controls });
    link.start();
    await new Promise((r) => setTimeout(r, 10));
    link.stop();
    expect(calls.filter((c) => !c.startsWith('take'))).toEqual(expected);
  });

  it('asks the server for an unknown station and plays it only while running', async () => {
    const { link, calls } = rig({ controls: [{ action: 'play_radio', value: 'dir-7' }], serverStation: true });
    link.start();
    await new Promise((r) => setTimeout(r, 10));
    link.stop();
    expect(calls.filter((c) => !c.startsWith('take'))).toEqual(['ask server dir-7', 'radio dir-7 Jazz']);
  });

  it('adds pending songs in one call, local ones with their local id, and publishes the state', async () => {
    const { link, calls, published } = rig({ pending: [{ id: 'g1', title: 'Guest', source: 'local', addedBy: 'Ana', junk: 1 }, { id: 'g2', title: 'Two' }] });
    link.start();
    await new Promise((r) => setTimeout(r, 10));
    link.stop();
    expect(calls).toEqual(['take 0 ', `add ${JSON.stringify([{ id: 'g1', title: 'Guest', addedBy: 'Ana', source: 'local', localId: 'g1' }, { id: 'g2', title: 'Two' }])}`]);
    expect(published[0]).toMatchObject({
      items: [{ id: 'q0', source: 'navidrome' }, { id: 'q1', source: 'local' }],
      current: { id: 'q0', source: 'navidrome' },
      positionMs: 12346,
      volume: 50,
      playing: true,
      currentStarred: true,
      radio: null,
      stations: [{ id: 'c1', name: 'Mine', genre: 'Custom' }],
      radioEnabled: true,
    });
  });

  it('applies nothing from an answer that arrives after the link stopped', async () => {
    const { link, calls, published } = rig({ pending: [{ id: 'late', title: 'Late' }], controls: [{ action: 'next' }] });
    link.start();
    link.stop();
    await new Promise((r) => setTimeout(r, 10));
    expect(calls).toEqual(['take 0 ']);
    expect(published).toEqual([]);
  });

  it('acknowledges what it applied, applies a song two takes carry once, and starts over with a new server run', async () => {
    const song = (seq: number) => ({ id: `s${seq}`, title: `S${seq}`, seq });
    const { link, calls } = rig({
      takes: [
        { songs: [song(1), song(2)], epoch: 'e1' },
        { songs: [song(2), song(3)], epoch: 'e1' }, // song 2's acknowledgement crossed this answer
        { songs: [song(1)], epoch: 'e2' }, // the host restarted
      ],
    });
    for (let i = 0; i < 3; i++) {
      await link.tick.call(Object.assign(link, { running: true }));
    }
    const ids = (c: string) => (c.startsWith('add ') ? `add ${(JSON.parse(c.slice(4)) as { id: string }[]).map((x) => x.id).join(' ')}` : c);
    expect(calls.map(ids)).toEqual(['take 0 ', 'add s1 s2', 'take 2 e1', 'add s3', 'take 3 e1', 'add s1']);
  });

  it('publishes a window of a long queue from the current song, well inside the server body limit', () => {
    const { state } = rig();
    const queue = Array.from({ length: 3000 }, (_, i) => song(`s${i}`, { title: 'A title of a typical length', artist: 'Some Artist', album: 'Some Album', coverArt: `al-${i}`, duration: 200, addedBy: 'A guest' }));
    const s = publishedState({ ...state, queue, currentIndex: 2990, current: queue[2990] }, 0, true, () => []);
    expect([s.items.length, s.itemsOffset, s.itemsTotal, s.items[0].id]).toEqual([100, 2900, 3000, 's2900']);
    const mid = publishedState({ ...state, queue, currentIndex: 7, current: queue[7] }, 0, true, () => []);
    expect([mid.itemsOffset, mid.items[0].id]).toEqual([7, 's7']);
    expect(JSON.stringify(mid).length).toBeLessThan(512 * 1024 / 4);
    const short = publishedState({ ...state, currentIndex: 1 }, 0, true, () => []);
    expect([short.items.length, short.itemsOffset, short.itemsTotal]).toEqual([2, 0, 2]);
  });

  it('publishes no current song and no star while a station plays, and no stations with radio off', () => {
    const { state } = rig();
    const s = publishedState({ ...state, radio: { id: 'r', name: 'Jazz FM', url: 'u', genre: 'Jazz' } }, 1, false, () => [{ id: 'x', name: 'X', genre: 'Y' }]);
    expect(s).toMatchObject({ current: null, currentStarred: false, radio: { id: 'r', name: 'Jazz FM', genre: 'Jazz' }, stations: [], radioEnabled: false });
    expect(songFromServer({ id: 'n', title: 'T' }).localId).toBeUndefined();
  });
});
