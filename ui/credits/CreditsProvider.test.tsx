import { StrictMode } from 'react';
import { afterEach, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { defaultFeatures, saveFeatures } from '../foundation/settings';
import { CreditsProvider, useCredits } from './CreditsProvider';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

function Bank() {
  const { credits, notice, spend } = useCredits();
  return (
    <button onClick={() => spend()}>
      {credits.bank} {notice ?? ''}
    </button>
  );
}

it('shares the credit state and the pulse key under StrictMode', async () => {
  saveFeatures({ ...defaultFeatures(), creditSystem: true });
  render(
    <StrictMode>
      <CreditsProvider>
        <Bank />
      </CreditsProvider>
    </StrictMode>,
  );
  await act(async () => {
    fireEvent.keyDown(window, { key: 'F12' });
  });
  expect(screen.getByRole('button').textContent?.trim()).toBe('1');
  fireEvent.click(screen.getByRole('button'));
  expect(screen.getByRole('button').textContent?.trim()).toBe('0');
  expect(JSON.parse(localStorage.getItem('vx:credits')!)).toEqual({ coins: 1, bank: 0, songs: 0 });
});
