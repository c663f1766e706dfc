import { StrictMode } from 'react';
import { afterEach, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { defaultFeatures, readFeatures, saveFeatures } from '../foundation/settings';
import { CreditSystem } from './credit_system';
import { CreditsProvider, useCredits } from './CreditsProvider';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

function Bank() {
  const { credits, coinLocked, spend } = useCredits();
  return (
    <button onClick={() => spend()}>
      {credits.bank} {coinLocked ? 'locked' : 'free'}
    </button>
  );
}

it('shares the credit state, the pulse key and the coin-op mode under StrictMode', async () => {
  saveFeatures({ ...defaultFeatures(), creditSystem: true });
  const system = new CreditSystem();
  const stop = system.start(window);
  render(
    <StrictMode>
      <CreditsProvider system={system}>
        <Bank />
      </CreditsProvider>
    </StrictMode>,
  );
  await act(async () => {
    fireEvent.keyDown(window, { key: 'F12' });
  });
  expect(screen.getByRole('button').textContent).toBe('1 locked');
  fireEvent.click(screen.getByRole('button'));
  expect(screen.getByRole('button').textContent).toBe('0 locked');
  expect(JSON.parse(localStorage.getItem('vx:credits')!)).toEqual({ coins: 1, bank: 0, songs: 0 });

  act(() => saveFeatures({ ...readFeatures(), creditFreePlay: true }));
  expect(screen.getByRole('button').textContent).toBe('0 free');
  stop();
});
