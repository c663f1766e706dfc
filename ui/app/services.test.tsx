// The composition root: the pulse key is heard before any screen's keys, and the player
// outlives the React trees around it.
import { StrictMode, useEffect } from 'react';
import { afterEach, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { defaultFeatures, saveFeatures } from '../foundation/settings';
import { FakeAudio, fakeClient, settle, songs } from '../playback/engine_fixture';
import { usePlayerActions, usePlayerState } from '../playback/PlayerProvider';
import { AppProviders } from './AppProviders';
import { createServices, type AppServices } from './services';

let services: AppServices | undefined;
afterEach(() => {
  cleanup();
  services?.stop();
  services = undefined;
  localStorage.clear();
});

/** A screen that takes every key for itself, as a text field with its own keyboard does. */
function GreedyScreen({ seen }: { seen: string[] }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      seen.push(e.key);
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    window.addEventListener('keydown', onKey, { capture: true });
    return () => window.removeEventListener('keydown', onKey, { capture: true });
  }, [seen]);
  return <p>screen</p>;
}

it('counts a coin even when a screen swallows every key', () => {
  saveFeatures({ ...defaultFeatures(), creditSystem: true });
  services = createServices({ audio: new FakeAudio() });
  const seen: string[] = [];
  render(
    <StrictMode>
      <AppProviders services={services}>
        <GreedyScreen seen={seen} />
      </AppProviders>
    </StrictMode>,
  );
  fireEvent.keyDown(document.body, { key: 'F12' });
  fireEvent.keyDown(document.body, { key: 'a' });
  expect(services.credits.getSnapshot().credits.bank).toBe(1);
  expect(seen).toEqual(['a']);
});

function Player() {
  const { playQueue } = usePlayerActions();
  const title = usePlayerState((s) => s.current?.title ?? 'Nothing playing');
  return <button onClick={() => playQueue(songs('a b'))}>{title}</button>;
}

it('keeps one player in control of its element across remounts, and stopping it pauses the music', async () => {
  saveFeatures({ ...defaultFeatures(), crossfade: false });
  const audio = new FakeAudio();
  services = createServices({ audio });
  services.engine.setClient(fakeClient());
  const tree = () => (
    <StrictMode>
      <AppProviders services={services!}>
        <Player />
      </AppProviders>
    </StrictMode>
  );
  const first = render(tree());
  await act(async () => {
    screen.getByRole('button').click();
    await settle();
  });
  expect(audio.paused).toBe(false);
  first.unmount();
  expect(audio.paused).toBe(false);

  render(tree());
  expect(screen.getByRole('button').textContent).toBe('a');
  act(() => services!.engine.next());
  await act(settle);
  expect(screen.getByRole('button').textContent).toBe('b');
  expect(audio.src).toBe('nav:b');

  services.stop();
  expect(audio.paused).toBe(true);
});
