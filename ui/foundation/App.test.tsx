import { afterEach, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { App } from './App';

afterEach(() => {
  cleanup();
  delete window.__VX_BRIDGE__;
});

it('shows the name and the built-in version outside the host', async () => {
  render(<App />);
  expect(screen.getByRole('heading', { name: 'Vellumox' })).toBeTruthy();
  expect((await screen.findByLabelText('version')).textContent).toBe('3.0.135');
});
