// Now-playing card and the "Up Next" queue, drawn from the page state. Nodes are reused
// between polls so nothing moves or reloads while the state stays the same.
import { byId, clock, coverImage, coverUrl, el, glyph, setText, show, songRow, str } from './dom';
import { state, touch, type Song } from './state';

const seconds = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

/** Whether next/previous make sense: always for songs, for a station only with somewhere to go. */
export function canStepStations(): boolean {
  const radio = state.radio;
  if (!radio) return true;
  return state.stations.length >= 2 && state.stations.some((s) => s.id === radio.id);
}

let artKey: string | null = null;

function renderArt(kind: 'song' | 'station' | 'none', url: string | null): void {
  const key = `${kind}|${url ?? ''}`;
  if (key === artKey) return;
  artKey = key;
  const art = byId('vx-now-art');
  art.replaceChildren(glyph(kind === 'station' ? 'vx-glyph-tower' : 'vx-glyph-note'));
  art.classList.toggle('is-station', kind === 'station');
  const img = kind === 'song' ? coverImage(url, 'vx-now-img') : null;
  if (img) art.append(img);
}

export function renderProgress(): void {
  const song = state.current;
  const duration = song && !state.radio ? seconds(song.duration) : 0;
  const seek = byId<HTMLInputElement>('vx-seek');
  const pos = Math.min(Math.max(0, state.positionMs / 1000), duration || Infinity);
  const max = String(Math.max(duration, 0));
  if (seek.max !== max) seek.max = max;
  seek.disabled = duration <= 0;
  const value = String(Math.round(duration > 0 ? pos : 0));
  if (seek.value !== value) seek.value = value;
  seek.style.setProperty('--fill', duration > 0 ? `${(pos / duration) * 100}%` : '0%');
  setText(byId('vx-elapsed'), clock(duration > 0 ? pos : 0));
  setText(byId('vx-total'), clock(duration));
}

export function renderVolume(): void {
  const slider = byId<HTMLInputElement>('vx-volume');
  const v = Math.round(state.volume);
  if (!touch.volume && slider.value !== String(v)) slider.value = String(v);
  slider.style.setProperty('--fill', `${Number(slider.value)}%`);
  setText(byId('vx-volume-label'), `${Math.round(Number(slider.value))}%`);
  const muted = state.muted || Number(slider.value) === 0;
  const button = byId('vx-mute');
  button.classList.toggle('is-muted', muted);
  button.setAttribute('aria-pressed', String(muted));
  button.setAttribute('aria-label', muted ? 'Unmute' : 'Mute');
}

export function renderNowPlaying(): void {
  const card = byId('vx-now');
  const title = byId('vx-now-title');
  const sub = byId('vx-now-sub');
  const source = byId('vx-now-source');
  const badge = byId('vx-now-badge');
  const star = byId('vx-star');
  const radio = state.radio;
  const song = state.current;
  card.classList.toggle('is-station', !!radio);
  card.classList.toggle('is-playing', state.playing);

  if (radio) {
    renderArt('station', null);
    setText(title, radio.name || 'Radio');
    setText(sub, radio.genre ? `Internet Radio · ${radio.genre}` : 'Internet Radio');
    setText(source, 'Radio');
    const badgeText = radio.error
      ? 'Station offline'
      : radio.reconnecting && state.playing
        ? 'Reconnecting'
        : state.playing
          ? 'Live'
          : 'Paused';
    setText(badge, badgeText);
    badge.classList.toggle('is-live', badgeText === 'Live');
    badge.classList.toggle('is-warn', radio.error || badgeText === 'Reconnecting');
    show(badge, true);
  } else if (song) {
    renderArt('song', coverUrl(song));
    setText(title, str(song.title) || 'Untitled');
    const artist = str(song.artist);
    const album = str(song.album);
    setText(sub, album ? `${artist} · ${album}` : artist);
    setText(source, song.source === 'local' ? 'Local' : 'Navidrome');
    show(badge, false);
  } else {
    renderArt('none', null);
    setText(title, state.loaded ? 'Nothing playing yet' : 'Connecting to the jukebox…');
    setText(sub, state.loaded ? 'Pick a song below to add it to the jukebox' : '');
    setText(source, '');
    show(badge, false);
  }
  show(source, source.textContent !== '');

  show(byId('vx-progress'), !radio && !!song);
  show(star, !radio && !!song);
  star.classList.toggle('is-on', state.starred);
  star.setAttribute('aria-pressed', String(state.starred));
  star.setAttribute('aria-label', state.starred ? 'Unstar song' : 'Star song');
  show(byId('vx-stop-radio'), !!radio);

  const play = byId('vx-play');
  play.classList.toggle('is-playing', state.playing);
  play.setAttribute('aria-label', state.playing ? 'Pause' : 'Play');
  const stepping = canStepStations();
  show(byId('vx-prev'), stepping);
  show(byId('vx-next'), stepping);

  renderProgress();
  renderVolume();
}

/** Names a queue entry by its song: the kiosk matches it against the entry at the index. */
export const entryKey = (song: Song) => `${str(song.source) || 'navidrome'}:${str(song.id)}`;

function queueRow(song: Song, index: number): HTMLLIElement {
  const { li, text } = songRow(song);
  const dur = seconds(song.duration);
  const meta = el('span', 'vx-row-meta', str(song.artist) + (dur ? ` · ${clock(dur)}` : ''));
  text.append(meta);
  const addedBy = str(song.addedBy);
  if (addedBy) text.append(el('span', 'vx-tag', `+ added by ${addedBy}`));
  li.append(el('span', 'vx-row-dur', dur ? clock(dur) : ''));
  const remove = el('button', 'vx-icon-btn vx-remove', '✕');
  remove.type = 'button';
  remove.dataset.index = String(index);
  remove.dataset.key = entryKey(song);
  remove.setAttribute('aria-label', `Remove ${str(song.title) || 'song'}`);
  li.append(remove);
  return li;
}

let queueKey = '';

export function renderQueue(): void {
  const items = state.items;
  const key = JSON.stringify(
    items.map((s) => [s.id, s.title, s.artist, s.duration, s.addedBy, coverUrl(s)]),
  );
  const list = byId('vx-queue-list');
  if (key + state.itemsOffset !== queueKey) {
    queueKey = key + state.itemsOffset;
    list.replaceChildren(...items.map((song, i) => queueRow(song, state.itemsOffset + i)));
  }
  const currentId = state.radio ? undefined : state.current?.id;
  items.forEach((s, i) => {
    const row = list.children[i];
    row?.classList.toggle('is-current', currentId !== undefined && currentId !== null && s.id === currentId);
  });
  const total = items.reduce((sum, s) => sum + seconds(s.duration), 0);
  const n = items.length;
  const more = state.itemsTotal - state.itemsOffset - n;
  setText(
    byId('vx-queue-count'),
    n ? `${n} song${n > 1 ? 's' : ''} · ${clock(total)}${more > 0 ? ` · ${more} more follow${more > 1 ? '' : 's'}` : ''}` : '',
  );
  show(byId('vx-queue-empty'), state.loaded && n === 0);
  show(byId('vx-queue-note'), !!state.radio);
}

export function renderAll(): void {
  renderNowPlaying();
  renderQueue();
  show(byId('vx-radio-btn'), state.radioEnabled && state.stations.length > 0);
}
