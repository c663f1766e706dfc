// Music search from the bottom bar, the results panel and adding songs under the guest's name.
import { addSong, isObject, messageOf, searchSongs, type JsonObject } from './api';
import { byId, clock, el, show, songRow, str, toast } from './dom';

const NAME_KEY = 'vx:guest.name';
const MAX_ROWS = 40;
const DEBOUNCE_MS = 300;

export function storedName(): string {
  try {
    const v = localStorage.getItem(NAME_KEY);
    return typeof v === 'string' ? v.trim().slice(0, 16) : '';
  } catch {
    return '';
  }
}

function bindName(): void {
  const box = byId<HTMLInputElement>('vx-guest-name');
  box.value = storedName();
  const save = () => {
    try {
      localStorage.setItem(NAME_KEY, box.value.trim());
    } catch {
      // Private mode or full storage: the name lasts for this page only.
    }
  };
  box.addEventListener('input', save);
  box.addEventListener('change', save);
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') box.blur();
  });
}


function resultRow(song: JsonObject): HTMLLIElement {
  const { li, text } = songRow(song);
  const album = str(song.album);
  text.append(el('span', 'vx-row-meta', album ? `${str(song.artist)} · ${album}` : str(song.artist)));
  const dur = typeof song.duration === 'number' ? song.duration : 0;
  const add = el('button', 'vx-icon-btn vx-add', '+');
  add.type = 'button';
  add.setAttribute('aria-label', `Add ${str(song.title) || 'song'}`);
  add.addEventListener('click', () => void addOne(song, add));
  li.append(el('span', 'vx-row-dur', dur > 0 ? clock(dur) : ''), add);
  return li;
}

async function addOne(song: JsonObject, button: HTMLButtonElement): Promise<void> {
  const name = storedName();
  button.disabled = true;
  try {
    const answer = await addSong(song, name);
    if (isObject(answer) && answer.ok === true) {
      const title = str(song.title) || 'song';
      toast(`Added: ${title}${name ? ` as ${name}` : ''}`);
      button.textContent = '✓';
      button.classList.add('is-done');
      setTimeout(() => {
        button.textContent = '+';
        button.classList.remove('is-done');
        button.disabled = false;
      }, 1600);
      return;
    }
    toast('The jukebox refused that song', true);
  } catch (e) {
    toast(`Could not add that song: ${messageOf(e)}`, true);
  }
  button.disabled = false;
}

export function bindSearch(): void {
  bindName();
  const box = byId<HTMLInputElement>('vx-search');
  const clear = byId('vx-search-clear');
  const panel = byId('vx-results');
  const list = byId('vx-results-list');
  const count = byId('vx-results-count');
  const empty = byId('vx-results-empty');
  let timer: ReturnType<typeof setTimeout> | undefined;
  let seq = 0;

  const hide = () => {
    clearTimeout(timer);
    seq += 1;
    panel.hidden = true;
    panel.removeAttribute('aria-busy');
  };

  const dispatch = async () => {
    clearTimeout(timer);
    const q = box.value.trim();
    if (q.length < 2) {
      hide();
      return;
    }
    const mine = ++seq;
    panel.setAttribute('aria-busy', 'true');
    try {
      const answer = await searchSongs(q);
      if (mine !== seq) return;
      const songs = (isObject(answer) && Array.isArray(answer.songs) ? answer.songs : [])
        .filter(isObject)
        .slice(0, MAX_ROWS);
      list.replaceChildren(...songs.map(resultRow));
      count.textContent = songs.length >= MAX_ROWS ? `${MAX_ROWS}+` : String(songs.length);
      empty.textContent = `No matches for "${q}"`;
      show(empty, songs.length === 0);
      const appearing = panel.hidden;
      panel.hidden = false;
      // The panel sits under the now-playing card, often below the fold on a phone.
      if (appearing && panel.getBoundingClientRect().top > window.innerHeight * 0.6) {
        panel.scrollIntoView({ block: 'start', behavior: 'smooth' });
      }
    } catch (e) {
      if (mine !== seq) return;
      toast(`Search failed: ${messageOf(e)}`, true);
    } finally {
      if (mine === seq) panel.removeAttribute('aria-busy');
    }
  };

  box.addEventListener('input', () => {
    show(clear, box.value !== '');
    clearTimeout(timer);
    if (box.value.trim().length < 2) hide();
    else timer = setTimeout(() => void dispatch(), DEBOUNCE_MS);
  });
  box.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    void dispatch();
  });
  byId('vx-search-go').addEventListener('click', () => void dispatch());
  clear.addEventListener('click', () => {
    hide();
    box.value = '';
    show(clear, false);
    box.focus();
  });
}
