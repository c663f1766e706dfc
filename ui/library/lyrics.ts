// Lyrics from the two shapes servers answer with: structured lines (with start times) and
// a plain text that may carry LRC time tags such as "[01:02.50]".
import { isObject } from './json';
import type { LyricLine, Lyrics } from './types';

/** A tag anywhere in a line; a fraction only after a full stop. */
const SYNCED_TAG = /\[\d{1,2}:\d{2}(?:\.\d{1,3})?\]/;
/** A tag at the start of a line; the fraction may follow a full stop or a colon. */
const LEADING_TAG = /^\[(\d{1,2}):(\d{2})(?:[.:](\d{1,3}))?\]/;

/** An LRC header line such as "[ti:Night Shift]" or "[offset:+250]": metadata, never sung. */
const HEADER_TAG = /^\[([A-Za-z]+):([^\]]*)\]$/;

function splitLines(text: string): string[] {
  return text.split(/\r\n|\n|\r/).filter((l) => l.trim() !== '');
}

/**
 * The lines without their LRC header, and the header's offset in milliseconds: a positive
 * offset shows each line that much sooner.
 */
function withoutHeader(lines: string[]): { lines: string[]; offsetMs: number } {
  let offsetMs = 0;
  const kept: string[] = [];
  for (const line of lines) {
    const m = HEADER_TAG.exec(line.trim());
    if (!m) {
      kept.push(line);
      continue;
    }
    const value = Number(m[2].trim());
    if (m[1].toLowerCase() === 'offset' && Number.isFinite(value)) offsetMs = value;
  }
  return { lines: kept, offsetMs };
}

const shifted = (line: LyricLine, offsetMs: number): LyricLine =>
  line.time === undefined || offsetMs === 0 ? line : { ...line, time: Math.max(0, line.time - offsetMs) };

/** The line as a timed line when it starts with a time tag. */
function timedLine(line: string): LyricLine | null {
  const m = LEADING_TAG.exec(line);
  if (!m) return null;
  const fraction = Number((m[3] ?? '').padEnd(3, '0'));
  return {
    time: (Number(m[1]) * 60 + Number(m[2])) * 1000 + fraction,
    text: line.slice(m[0].length).trim(),
  };
}

/** A lyrics text as a music server gives it: synced only when every line carries a tag. */
export function parseLyricsText(text: string): Lyrics | null {
  const { lines, offsetMs } = withoutHeader(splitLines(text));
  if (lines.length === 0) return null;
  return {
    synced: lines.every((l) => SYNCED_TAG.test(l)),
    lines: lines.map((l) => shifted(timedLine(l) ?? { text: l }, offsetMs)),
  };
}

/** A text without time tags: one untimed line per non-blank line. */
export function plainLyrics(text: string): Lyrics | null {
  const lines = splitLines(text);
  return lines.length === 0 ? null : { synced: false, lines: lines.map((l) => ({ text: l })) };
}

/**
 * A sidecar lyrics text from the local library server: synced when any line starts with a
 * tag, and lines left without text are dropped.
 */
export function parseLocalLyricsText(text: string): Lyrics | null {
  let synced = false;
  const lines: LyricLine[] = [];
  const header = withoutHeader(splitLines(text));
  for (const raw of header.lines) {
    const timed = timedLine(raw.trim());
    if (timed) synced = true;
    const line = timed ?? { text: raw.trim() };
    if (line.text !== '') lines.push(shifted(line, header.offsetMs));
  }
  return lines.length === 0 ? null : { synced, lines };
}

function structuredLines(reply: Record<string, unknown>): Lyrics | null {
  const list = isObject(reply.lyricsList) ? reply.lyricsList.structuredLyrics : undefined;
  const first: unknown = Array.isArray(list) ? list[0] : undefined;
  if (!isObject(first) || !Array.isArray(first.line)) return null;
  const lines: LyricLine[] = [];
  for (const item of first.line) {
    if (!isObject(item)) continue;
    const raw = item.value ?? item.text ?? '';
    const text = typeof raw === 'string' ? raw.trim() : '';
    if (text === '') continue;
    const start = item.start ?? item.time;
    lines.push(typeof start === 'number' && Number.isFinite(start) && start >= 0 ? { time: start, text } : { text });
  }
  return lines.length === 0 ? null : { synced: first.synced === true, lines };
}

/** The `value` text inside `lyrics` of a reply, when there is a non-blank one. */
export function lyricsValue(reply: unknown): string | null {
  if (!isObject(reply) || !isObject(reply.lyrics)) return null;
  const value = reply.lyrics.value;
  return typeof value === 'string' && value.trim() !== '' ? value : null;
}

/** Lyrics from a getLyricsBySongId reply: its structured lines, else its plain text. */
export function parseLyricsReply(reply: unknown): Lyrics | null {
  if (!isObject(reply)) return null;
  const structured = structuredLines(reply);
  if (structured) return structured;
  const value = lyricsValue(reply);
  return value === null ? null : parseLyricsText(value);
}
