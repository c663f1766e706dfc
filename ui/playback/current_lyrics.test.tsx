// One lyrics fetch per song, shared by every part of the screen that shows them.
import { afterEach, expect, it } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import type { CallOptions, Lyrics, Song } from '../library/types';
import { makePlayer, settle, song } from './engine_fixture';
import { PlayerProvider, useCurrentLyrics } from './PlayerProvider';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

function Shows({ label }: { label: string }) {
  const { loading, lyrics } = useCurrentLyrics();
  return <p aria-label={label}>{loading ? 'loading' : (lyrics?.lines.map((l) => l.text).join('/') ?? 'none')}</p>;
}

const text = (label: string) => screen.getByLabelText(label).textContent;

it('fetches once per song for every view, cancels a superseded fetch and asks the local library for local songs', async () => {
  const p = makePlayer();
  const asked: { song: Song; signal?: AbortSignal; answer: (l: Lyrics | null) => void; fail: () => void }[] = [];
  p.client.getLyrics.mockImplementation(
    (s: Song, opts?: CallOptions) =>
      new Promise((resolve, reject) => asked.push({ song: s, signal: opts?.signal, answer: resolve, fail: () => reject(new Error('502')) })),
  );
  p.localClient.getLyrics.mockResolvedValue({ synced: false, lines: [{ text: 'local words' }] });
  render(
    <PlayerProvider engine={p.engine}>
      <Shows label="bar" />
      <Shows label="panel" />
    </PlayerProvider>,
  );
  expect(text('bar')).toBe('none');

  await act(async () => {
    p.engine.playQueue([song('a'), song('b'), song('l', { source: 'local' })]);
    await settle();
  });
  expect([text('bar'), text('panel')]).toEqual(['loading', 'loading']);
  await act(async () => {
    p.engine.next();
    await settle();
  });
  expect(asked.map((a) => a.song.id)).toEqual(['a', 'b']);
  expect(asked[0].signal?.aborted).toBe(true);

  await act(async () => {
    asked[0].answer({ synced: false, lines: [{ text: 'stale' }] });
    asked[1].answer({ synced: false, lines: [{ text: 'one' }, { text: 'two' }] });
    await settle();
  });
  expect([text('bar'), text('panel')]).toEqual(['one/two', 'one/two']);

  await act(async () => {
    p.engine.next();
    await settle();
  });
  expect(text('panel')).toBe('local words');
  expect(p.localClient.getLyrics).toHaveBeenCalledTimes(1);
  expect(asked).toHaveLength(2);
  p.stop();
});

it('shows none when the lyrics cannot be had', async () => {
  const p = makePlayer();
  p.client.getLyrics.mockRejectedValue(new Error('Server responded 502'));
  render(
    <PlayerProvider engine={p.engine}>
      <Shows label="bar" />
    </PlayerProvider>,
  );
  await act(async () => {
    p.engine.playQueue([song('a')]);
    await settle();
  });
  expect(text('bar')).toBe('none');
  p.stop();
});
