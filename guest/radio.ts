// The radio sheet: the kiosk's own stations, and a search of the public directory.
import { isObject, messageOf, searchStations, type JsonObject } from './api';
import { playStation } from './controls';
import { byId, el, glyph, setText, show, toast } from './dom';
import { state, type Station } from './state';

const MAX_FAVICON = 2048;

/** A favicon address safe to hand to an <img>: plain http(s), no credentials, nothing odd. */
export function safeFavicon(v: unknown): string | null {
  if (typeof v !== 'string' || v.length === 0 || v.length > MAX_FAVICON) return null;
  if (/[\u0000-\u0020\u007f-\u009f"'<>\\`]/.test(v) || /\s/.test(v)) return null;
  if (!/^https?:\/\//i.test(v)) return null;
  let url: URL;
  try {
    url = new URL(v);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (url.username || url.password) return null;
  // "@" before the path would be read as credentials by some parsers even when empty.
  const authority = v.slice(v.indexOf('//') + 2).split(/[/?#]/, 1)[0];
  if (authority.includes('@')) return null;
  return url.href;
}

function towerArt(): HTMLSpanElement {
  const art = el('span', 'vx-row-art is-station');
  art.append(glyph('vx-glyph-tower'));
  return art;
}

function stationRow(id: string, name: string, meta: string, favicon: string | null): HTMLLIElement {
  const li = el('li', 'vx-station');
  const button = el('button', 'vx-row vx-station-btn');
  button.type = 'button';
  button.dataset.id = id;
  button.dataset.name = name;
  const art = towerArt();
  if (favicon) {
    const img = el('img', 'vx-row-img');
    img.alt = '';
    img.loading = 'lazy';
    img.referrerPolicy = 'no-referrer';
    img.addEventListener('error', () => img.remove(), { once: true });
    img.src = favicon;
    art.append(img);
  }
  const text = el('span', 'vx-row-text');
  text.append(el('span', 'vx-row-title', name || 'Radio station'));
  if (meta) text.append(el('span', 'vx-row-meta', meta));
  button.append(art, text, el('span', 'vx-onair'));
  li.append(button);
  return li;
}

export function createRadioSheet(): { render: () => void } {
  const sheet = byId('vx-sheet');
  const backdrop = byId('vx-sheet-backdrop');
  const opener = byId('vx-radio-btn');
  const tabs = { stations: byId('vx-tab-stations'), search: byId('vx-tab-search') };
  const panels = { stations: byId('vx-panel-stations'), search: byId('vx-panel-search') };
  const stationList = byId('vx-station-list');
  const box = byId<HTMLInputElement>('vx-radio-q');
  const status = byId('vx-radio-status');
  const resultList = byId('vx-radio-results');

  const open = (yes: boolean) => {
    sheet.hidden = !yes;
    backdrop.hidden = !yes;
    opener.setAttribute('aria-expanded', String(yes));
    document.body.classList.toggle('is-sheet-open', yes);
  };
  const select = (which: 'stations' | 'search') => {
    for (const key of ['stations', 'search'] as const) {
      tabs[key].setAttribute('aria-selected', String(key === which));
      tabs[key].tabIndex = key === which ? 0 : -1;
      panels[key].hidden = key !== which;
    }
  };
  opener.addEventListener('click', () => open(sheet.hidden !== false));
  backdrop.addEventListener('click', () => open(false));
  byId('vx-sheet-close').addEventListener('click', () => open(false));
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !sheet.hidden) open(false);
  });
  tabs.stations.addEventListener('click', () => select('stations'));
  tabs.search.addEventListener('click', () => {
    select('search');
    box.focus();
  });

  // Rows carry their station in data attributes; one listener serves both lists.
  sheet.addEventListener('click', (e) => {
    const row = (e.target as Element).closest<HTMLButtonElement>('button.vx-station-btn');
    if (!row?.dataset.id) return;
    playStation(row.dataset.id, row.dataset.name ?? '');
    open(false);
  });

  // Station search.
  let timer: ReturnType<typeof setTimeout> | undefined;
  let seq = 0;
  const run = async () => {
    clearTimeout(timer);
    const q = box.value.trim();
    if (q.length < 2) return;
    const mine = ++seq;
    setText(status, 'Searching…');
    show(status, true);
    try {
      const answer = await searchStations(q);
      if (mine !== seq) return;
      const found = (isObject(answer) && Array.isArray(answer.stations) ? answer.stations : []).filter(
        (s): s is JsonObject => isObject(s) && typeof s.id === 'string' && s.id !== '',
      );
      resultList.replaceChildren(
        ...found.map((s) => {
          const str = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
          const bitrate = typeof s.bitrate === 'number' && s.bitrate > 0 ? `${s.bitrate} kbps` : '';
          const meta = [str(s.genre), str(s.country), bitrate].filter(Boolean).join(' · ');
          return stationRow(s.id as string, str(s.name), meta, safeFavicon(s.favicon));
        }),
      );
      setText(status, found.length ? '' : 'No stations found. Try a genre like "jazz" or "reggae".');
      show(status, found.length === 0);
      markOnAir();
    } catch (e) {
      if (mine !== seq) return;
      setText(status, '');
      show(status, false);
      toast(`Station search failed: ${messageOf(e)}`, true);
    }
  };
  box.addEventListener('input', () => {
    clearTimeout(timer);
    if (box.value.trim().length < 2) {
      seq += 1;
      resultList.replaceChildren();
      show(status, false);
      return;
    }
    timer = setTimeout(() => void run(), 400);
  });
  box.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    void run();
  });
  byId('vx-radio-go').addEventListener('click', () => void run());

  // Published stations: rebuilt only when the list itself changes.
  let listKey: string | null = null;
  const renderStations = (stations: Station[]) => {
    const key = JSON.stringify(stations.map((s) => [s.id, s.name, s.genre]));
    if (key === listKey) return;
    listKey = key;
    const rows: HTMLElement[] = [];
    let genre: string | null = null;
    for (const s of stations) {
      const g = s.genre.trim() || 'Other';
      if (g !== genre) {
        genre = g;
        rows.push(el('li', 'vx-genre', g));
      }
      rows.push(stationRow(s.id, s.name, '', null));
    }
    stationList.replaceChildren(...rows);
    const n = stations.length;
    setText(byId('vx-station-count'), `${n} station${n === 1 ? '' : 's'}`);
    show(byId('vx-station-empty'), n === 0);
  };

  function markOnAir(): void {
    const id = state.radio?.id;
    const label = state.playing ? 'On air' : 'Paused';
    for (const row of sheet.querySelectorAll<HTMLButtonElement>('button.vx-station-btn')) {
      const on = id !== undefined && row.dataset.id === id;
      row.classList.toggle('is-on-air', on);
      const marker = row.querySelector<HTMLElement>('.vx-onair');
      if (marker) setText(marker, on ? label : '');
    }
  }

  select('stations');
  return {
    render() {
      renderStations(state.stations);
      markOnAir();
      if (!sheet.hidden && !(state.radioEnabled && state.stations.length > 0)) open(false);
    },
  };
}
