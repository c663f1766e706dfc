// Screens read the player through selector hooks: a component re-renders only for the
// values it shows, and never as the position moves unless it shows the position.
import { useEffect } from 'react';
import { afterEach, expect, it } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { makePlayer, settle, songs } from './engine_fixture';
import { PlayerProvider, usePlaybackPosition, usePlayerActions, usePlayerState } from './PlayerProvider';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const commits: Record<string, number> = {};
const useCommitCount = (name: string) =>
  useEffect(() => {
    commits[name] = (commits[name] ?? 0) + 1;
  });

function Controls() {
  const { next } = usePlayerActions();
  useCommitCount('controls');
  return <button onClick={next}>Next</button>;
}

function Title() {
  const title = usePlayerState((s) => s.current?.title ?? 'Nothing playing');
  const playing = usePlayerState((s) => s.isPlaying);
  useCommitCount('title');
  return <h2>{`${title} ${playing ? 'playing' : 'paused'}`}</h2>;
}

function Clock() {
  const seconds = usePlaybackPosition();
  return <p aria-label="elapsed">{seconds}</p>;
}

it('re-renders a component only for what it selects', async () => {
  const p = makePlayer();
  render(
    <PlayerProvider engine={p.engine}>
      <Controls />
      <Title />
      <Clock />
    </PlayerProvider>,
  );
  await act(async () => {
    p.engine.playQueue(songs('a b'));
    await settle();
    p.audio.metadata(200);
  });
  expect(screen.getByRole('heading').textContent).toBe('a playing');
  const titleCommits = commits.title;

  act(() => {
    for (let t = 1; t <= 40; t++) p.audio.at(t / 4);
  });
  expect(screen.getByLabelText('elapsed').textContent).toBe('10');
  expect(commits.title).toBe(titleCommits);

  await act(async () => {
    screen.getByRole('button', { name: 'Next' }).click();
    await settle();
  });
  expect(screen.getByRole('heading').textContent).toBe('b playing');
  expect(screen.getByLabelText('elapsed').textContent).toBe('0');
  act(() => p.audio.pause());
  expect(screen.getByRole('heading').textContent).toBe('b paused');

  expect(commits.controls).toBe(1);
  p.stop();
});
