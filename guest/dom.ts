// Small DOM helpers shared by the views, and the status pill (toasts and the offline notice).
import { isObject } from './api';

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const node = document.getElementById(id);
  if (!node) throw new Error(`missing #${id}`);
  return node as T;
}

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className?: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function setText(node: HTMLElement, text: string): void {
  if (node.textContent !== text) node.textContent = text;
}

export function show(node: HTMLElement, visible: boolean): void {
  if (node.hidden === visible) node.hidden = !visible;
}

/** A copy of a glyph kept in a <template> of the page. */
export function glyph(id: string): Node {
  const tpl = document.getElementById(id);
  return tpl instanceof HTMLTemplateElement ? tpl.content.cloneNode(true) : document.createTextNode('');
}

/** m:ss, or h:mm:ss from an hour up; "0:00" for anything unusable. */
export function clock(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return '0:00';
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';

export function coverUrl(song: unknown): string | null {
  if (!isObject(song)) return null;
  const path = nonEmpty(song.coverPath) ? song.coverPath : nonEmpty(song.cover_path) ? song.cover_path : null;
  if (path) return path;
  const id = nonEmpty(song.coverArt) ? song.coverArt : nonEmpty(song.cover_art) ? song.cover_art : null;
  if (!id) return null;
  return `/art/${song.source === 'local' ? 'local' : 'nd'}/${encodeURIComponent(id)}`;
}

/** A cover image that removes itself when it fails, leaving its frame's placeholder. */
export function coverImage(url: string | null, className: string): HTMLImageElement | null {
  if (!url) return null;
  const img = el('img', className);
  img.alt = '';
  img.loading = 'lazy';
  img.decoding = 'async';
  img.addEventListener('error', () => img.remove(), { once: true });
  img.src = url;
  return img;
}

export const str = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The start of a song row in any list: its cover over the note glyph, and the title. */
export function songRow(song: unknown): { li: HTMLLIElement; text: HTMLSpanElement } {
  const li = el('li', 'vx-row');
  const art = el('span', 'vx-row-art');
  art.append(glyph('vx-glyph-note'));
  const img = coverImage(coverUrl(song), 'vx-row-img');
  if (img) art.append(img);
  const text = el('span', 'vx-row-text');
  text.append(el('span', 'vx-row-title', str(isObject(song) ? song.title : undefined) || 'Untitled'));
  li.append(art, text);
  return { li, text };
}

// Status pill: a toast shows for 2 s; the offline notice is sticky and comes back after one.
const TOAST_MS = 2000;
let toastTimer: ReturnType<typeof setTimeout> | undefined;
let sticky: string | null = null;

function paint(text: string | null, error: boolean): void {
  const pill = byId('vx-pill');
  if (text === null) {
    pill.hidden = true;
    return;
  }
  pill.textContent = text;
  pill.classList.toggle('is-error', error);
  pill.hidden = false;
}

export function toast(text: string, error = false): void {
  clearTimeout(toastTimer);
  paint(text, error);
  toastTimer = setTimeout(() => {
    toastTimer = undefined;
    paint(sticky, true);
  }, TOAST_MS);
}

export function setSticky(text: string | null): void {
  sticky = text;
  if (toastTimer === undefined) paint(sticky, true);
}
