// Playback controls. Star and mute change on screen at once; sliders send at a limited rate
// while they move and once more with the final value.
import { messageOf, sendControl, type Json } from './api';
import { byId, toast } from './dom';
import { hold, state, touch } from './state';
import { renderNowPlaying, renderProgress, renderVolume } from './views';

export function control(action: string, value?: Json, key?: string): Promise<boolean> {
  return sendControl(action, value, key).then(
    () => true,
    (e: unknown) => {
      toast(`Could not reach the jukebox: ${messageOf(e)}`, true);
      return false;
    },
  );
}

/** Sends at most once per interval while a value moves; `flush` sends the final value. */
function throttled(intervalMs: number, send: (v: number) => void) {
  let lastSent = -Infinity;
  return {
    move(v: number) {
      const now = Date.now();
      if (now - lastSent >= intervalMs) {
        lastSent = now;
        send(v);
      }
    },
    flush(v: number) {
      lastSent = Date.now();
      send(v);
    },
  };
}

export function playStation(id: string, name: string): void {
  void control('play_radio', id);
  toast(name ? `Tuning in to ${name}` : 'Switching station');
}

function stepStation(delta: 1 | -1): void {
  const list = state.stations;
  const at = list.findIndex((s) => s.id === state.radio?.id);
  if (at < 0 || list.length < 2) return;
  const next = list[(at + delta + list.length) % list.length];
  void control('play_radio', next.id);
}

function bindSlider(
  input: HTMLInputElement,
  flag: 'seeking' | 'volume',
  onMove: (v: number) => void,
  onRelease: (v: number) => void,
): void {
  const start = () => {
    touch[flag] = true;
  };
  input.addEventListener('pointerdown', start);
  input.addEventListener('input', () => {
    start();
    onMove(Number(input.value));
  });
  input.addEventListener('change', () => {
    onRelease(Number(input.value));
    touch[flag] = false;
  });
  // A press that ends without a change (a tap on the thumb) must not leave polling frozen.
  const end = () => setTimeout(() => (touch[flag] = false), 0);
  input.addEventListener('pointerup', end);
  input.addEventListener('pointercancel', end);
}

export function bindControls(): void {
  byId('vx-play').addEventListener('click', () => void control('play_pause'));
  byId('vx-next').addEventListener('click', () => (state.radio ? stepStation(1) : void control('next')));
  byId('vx-prev').addEventListener('click', () => (state.radio ? stepStation(-1) : void control('prev')));

  byId('vx-star').addEventListener('click', () => {
    state.starred = !state.starred;
    hold('starred');
    renderNowPlaying();
    void control('star');
  });
  byId('vx-mute').addEventListener('click', () => {
    state.muted = !state.muted;
    hold('muted');
    renderVolume();
    void control('toggle_mute');
  });
  byId('vx-stop-radio').addEventListener('click', () => {
    void control('stop_radio');
    toast('Station stopped');
  });

  const volume = byId<HTMLInputElement>('vx-volume');
  const volumeSend = throttled(200, (v) => void control('set_volume', v));
  const setVolume = (v: number) => {
    state.volume = v;
    hold('volume');
    renderVolume();
  };
  bindSlider(
    volume,
    'volume',
    (v) => {
      setVolume(v);
      volumeSend.move(v);
    },
    (v) => {
      setVolume(v);
      volumeSend.flush(v);
    },
  );

  const seek = byId<HTMLInputElement>('vx-seek');
  const seekSend = throttled(250, (v) => void control('seek', v));
  const setPosition = (v: number) => {
    state.positionMs = v * 1000;
    hold('position');
    renderProgress();
  };
  bindSlider(
    seek,
    'seeking',
    (v) => {
      setPosition(v);
      seekSend.move(v);
    },
    (v) => {
      setPosition(v);
      seekSend.flush(v);
    },
  );

  byId('vx-queue-list').addEventListener('click', (e) => {
    const button = (e.target as Element).closest<HTMLButtonElement>('button.vx-remove');
    if (!button) return;
    const index = Number(button.dataset.index);
    // The entry's key goes along: the kiosk's queue may have moved since this page drew it.
    if (Number.isInteger(index)) void control('remove', index, button.dataset.key);
  });
}
