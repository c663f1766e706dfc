// Page state and the polling loop that keeps it in step with the kiosk.
import { getQueue, getTheme, isObject, type Json, type JsonObject } from './api';
import { setSticky, toast } from './dom';

export type Song = JsonObject;

export type Station = { id: string; name: string; genre: string };

export type NowStation = { id: string; name: string; genre: string; error: boolean; reconnecting: boolean };

export type PageState = {
  loaded: boolean;
  current: Song | null;
  radio: NowStation | null;
  radioEnabled: boolean;
  stations: Station[];
  items: Song[];
  /** Queue position of the first of `items`, and the kiosk's whole queue length. */
  itemsOffset: number;
  itemsTotal: number;
  playing: boolean;
  positionMs: number;
  volume: number;
  muted: boolean;
  starred: boolean;
  lastPoll: number;
  online: boolean;
};

export const state: PageState = {
  loaded: false,
  current: null,
  radio: null,
  radioEnabled: true,
  stations: [],
  items: [],
  itemsOffset: 0,
  itemsTotal: 0,
  playing: false,
  positionMs: 0,
  volume: 62,
  muted: false,
  starred: false,
  lastPoll: 0,
  online: true,
};

/** What the guest is touching right now; polled values do not overwrite these. */
export const touch = { seeking: false, volume: false };

// A value the guest just changed stays on screen until the kiosk has had time to apply it,
// so one stale poll does not make the control flick back.
const HOLD_MS = 1500;
const holds = { position: 0, volume: 0, muted: 0, starred: 0 };
export function hold(what: keyof typeof holds): void {
  holds[what] = Date.now() + HOLD_MS;
}
const held = (what: keyof typeof holds) => Date.now() < holds[what];

const str = (v: Json | undefined): string => (typeof v === 'string' ? v : '');

function stationOf(v: Json | undefined): Station | null {
  if (!isObject(v) || typeof v.id !== 'string' || v.id === '') return null;
  return { id: v.id, name: str(v.name), genre: str(v.genre) };
}

function applyQueue(answer: Json): void {
  const a = isObject(answer) ? answer : {};
  const radio = stationOf(a.radio);
  const r = isObject(a.radio) ? a.radio : {};
  state.radio = radio ? { ...radio, error: r.error === true, reconnecting: r.reconnecting === true } : null;
  state.current = isObject(a.current) ? a.current : null;
  state.items = Array.isArray(a.items) ? a.items.filter(isObject) : [];
  const whole = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : fallback);
  state.itemsOffset = whole(a.itemsOffset, 0);
  state.itemsTotal = Math.max(whole(a.itemsTotal, 0), state.itemsOffset + state.items.length);
  state.stations = Array.isArray(a.stations)
    ? a.stations.map(stationOf).filter((s): s is Station => s !== null)
    : [];
  state.radioEnabled = a.radioEnabled !== false;
  state.playing = a.playing === true;
  if (!touch.seeking && !held('position')) {
    state.positionMs = typeof a.positionMs === 'number' && a.positionMs > 0 ? a.positionMs : 0;
  }
  if (!touch.volume && !held('volume') && typeof a.volume === 'number' && Number.isFinite(a.volume)) {
    state.volume = Math.min(100, Math.max(0, a.volume));
  }
  if (!held('muted')) state.muted = a.muted === true;
  if (!held('starred')) state.starred = a.currentStarred === true;
  state.loaded = true;
}

export type Renderers = { all: () => void; progress: () => void };

const TICK_MS = 1000;
const MAX_BACKOFF_MS = 30000;
export const OFFLINE_TEXT = 'Jukebox unreachable, retrying';

/** Starts polling the queue and the theme; returns nothing, runs for the life of the page. */
export function startPolling(render: Renderers): void {
  let queueBusy = false;
  let themeBusy = false;
  let failures = 0;
  let retryAt = 0;
  // When the position was last brought up to date, by a poll or by the local clock.
  let positionAt = 0;

  const pollQueue = async () => {
    queueBusy = true;
    // The back-off counts from when the attempt began, so retries land on the 1 s ticks.
    const startedAt = Date.now();
    try {
      const answer = await getQueue();
      applyQueue(answer);
      const now = Date.now();
      state.lastPoll = now;
      positionAt = now;
      state.online = true;
      document.body.classList.remove('is-offline');
      if (failures > 0) {
        failures = 0;
        retryAt = 0;
        setSticky(null);
        toast('Reconnected');
      }
      render.all();
    } catch {
      failures += 1;
      state.online = false;
      retryAt = startedAt + Math.min(1000 * 2 ** (failures - 1), MAX_BACKOFF_MS);
      setSticky(OFFLINE_TEXT);
      document.body.classList.add('is-offline');
      render.progress();
    } finally {
      queueBusy = false;
    }
  };

  const pollTheme = async () => {
    themeBusy = true;
    try {
      const answer = await getTheme();
      const css = isObject(answer) && typeof answer.css === 'string' ? answer.css : '';
      const style = document.getElementById('vx-theme');
      if (style && style.textContent !== css) style.textContent = css;
    } catch {
      // The page keeps its current colours.
    } finally {
      themeBusy = false;
    }
  };

  const tick = () => {
    if (document.hidden || queueBusy || themeBusy || Date.now() < retryAt) return;
    void pollQueue();
    void pollTheme();
  };

  const advance = () => {
    const now = Date.now();
    const since = now - positionAt;
    if (state.current && !state.radio && state.playing && state.online && !touch.seeking) {
      if (since >= 0 && since <= 60000) {
        state.positionMs += since;
        render.progress();
      }
    }
    positionAt = now;
  };

  void pollQueue();
  void pollTheme();
  setInterval(() => {
    advance();
    tick();
  }, TICK_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    retryAt = 0;
    tick();
  });
}
