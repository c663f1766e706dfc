import { StrictMode } from 'react';
import { afterEach, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { CreditsProvider } from '../credits/CreditsProvider';
import { FakeAudio, fakeClient, settle, songs } from './engine_fixture';
import { PlayerProvider, usePlayer } from './PlayerProvider';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

function NowPlaying() {
  const { current, isPlaying, playQueue } = usePlayer();
  return (
    <button onClick={() => playQueue(songs('a b'))}>{`${current?.id ?? '-'} ${isPlaying ? 'playing' : 'paused'}`}</button>
  );
}

it('shows the engine state and follows the element under StrictMode', async () => {
  const audio = new FakeAudio();
  render(
    <StrictMode>
      <CreditsProvider>
        <PlayerProvider audio={audio} client={fakeClient()}>
          <NowPlaying />
        </PlayerProvider>
      </CreditsProvider>
    </StrictMode>,
  );
  expect(screen.getByRole('button').textContent).toBe('- paused');
  await act(async () => {
    fireEvent.click(screen.getByRole('button'));
    await settle();
  });
  expect(audio.src).toBe('nav:a');
  expect(screen.getByRole('button').textContent).toBe('a playing');
  act(() => audio.pause());
  expect(screen.getByRole('button').textContent).toBe('a paused');
});
