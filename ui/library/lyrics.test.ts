import { describe, expect, it } from 'vitest';
import { parseLocalLyricsText, parseLyricsReply, parseLyricsText } from './lyrics';

describe('lyrics text from a music server', () => {
  it.each([
    ['every line tagged', '[00:12.5]Hello\r\n\r\n[01:02]World', {
      synced: true,
      lines: [{ time: 12500, text: 'Hello' }, { time: 62000, text: 'World' }],
    }],
    // A fraction after a colon still times the line, but the text no longer counts as synced.
    ['fraction after a colon', '[00:01.25]a\n[01:02:50]b', {
      synced: false,
      lines: [{ time: 1250, text: 'a' }, { time: 62500, text: 'b' }],
    }],
    ['one untagged line', '[00:01]a\nno tag here\n', {
      synced: false,
      lines: [{ time: 1000, text: 'a' }, { text: 'no tag here' }],
    }],
    ['a tag that does not lead', 'Chorus [00:05.123]\n', { synced: true, lines: [{ text: 'Chorus [00:05.123]' }] }],
    ['malformed tags', '[1:2]x\n[000:01]y', {
      synced: false,
      lines: [{ text: '[1:2]x' }, { text: '[000:01]y' }],
    }],
    // The header is metadata: never a line, and it does not make the text unsynced.
    ['an LRC header', '[ti:Night Shift]\n[ar:Someone]\n[length: 03:20]\n[00:01.00]a\n[00:02.00]b', {
      synced: true,
      lines: [{ time: 1000, text: 'a' }, { time: 2000, text: 'b' }],
    }],
    ['a positive offset shows lines sooner', '[offset:+250]\n[00:01.00]a\n[00:00.10]b', {
      synced: true,
      lines: [{ time: 750, text: 'a' }, { time: 0, text: 'b' }],
    }],
    ['only blank lines', ' \n\r\n', null],
  ])('%s', (_name, text, expected) => {
    expect(parseLyricsText(text)).toEqual(expected);
  });
});

describe('local sidecar lyrics text', () => {
  it.each([
    ['one tagged line makes it synced', '[01:02.5]Hello\nplain\n[00:10.00]\n', {
      synced: true,
      lines: [{ time: 62500, text: 'Hello' }, { text: 'plain' }],
    }],
    ['colon fraction', '[1:02:05]x', { synced: true, lines: [{ time: 62050, text: 'x' }] }],
    ['untagged', '  first  \nsecond', { synced: false, lines: [{ text: 'first' }, { text: 'second' }] }],
    ['nothing left', '[00:01]\n\n', null],
    ['header tags and a negative offset', '[ti:Night Shift]\n[ar:The Band]\n[offset:-500]\n[00:01.00]a\nplain', {
      synced: true,
      lines: [{ time: 1500, text: 'a' }, { text: 'plain' }],
    }],
    ['only a header', '[ti:Night Shift]\n[by:someone]', null],
  ])('%s', (_name, text, expected) => {
    expect(parseLocalLyricsText(text)).toEqual(expected);
  });
});

describe('lyrics replies', () => {
  const structured = (line: unknown, synced: unknown = true) => ({ lyricsList: { structuredLyrics: [{ synced, line }] } });

  it.each([
    ['structured lines, start or time, value or text', structured([
      { start: 1000, value: ' One ' },
      { time: 2000, text: 'Two' },
      { value: '   ' },
      { start: 'soon', value: 'Three' },
      'garbage',
    ]), { synced: true, lines: [{ time: 1000, text: 'One' }, { time: 2000, text: 'Two' }, { text: 'Three' }] }],
    ['a synced flag that is not true', structured([{ value: 'x' }], 'yes'), { synced: false, lines: [{ text: 'x' }] }],
    ['all-blank structured lines fall through to the text', {
      ...structured([{ value: ' ' }, { value: '' }]),
      lyrics: { value: '[00:03]la' },
    }, { synced: true, lines: [{ time: 3000, text: 'la' }] }],
    ['an empty structured list and no text', { lyricsList: { structuredLyrics: [] } }, null],
    ['garbage', { lyricsList: 'x', lyrics: { value: 42 } }, null],
    ['not an object', 'nope', null],
  ])('%s', (_name, reply, expected) => {
    expect(parseLyricsReply(reply)).toEqual(expected);
  });
});
