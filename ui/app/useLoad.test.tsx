import { afterEach, expect, it } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { useLoad, type LoadOptions } from './useLoad';
import { ViewActiveContext } from './useViewActive';

afterEach(cleanup);

/** Loads resolved by hand, in any order. */
function deferredLoads() {
  const calls: { key: string; signal: AbortSignal; resolve: (v: string) => void; reject: (e: Error) => void }[] = [];
  const loader = (key: string) => (signal: AbortSignal) =>
    new Promise<string>((resolve, reject) => calls.push({ key, signal, resolve, reject }));
  return { calls, loader };
}

function View({ k, loader, options }: { k: string; loader: (k: string) => (s: AbortSignal) => Promise<string>; options?: LoadOptions }) {
  const load = useLoad(k, loader(k), options);
  return (
    <p>
      {load.status}:{load.data ?? '-'}:{load.error?.message ?? ''}
    </p>
  );
}

it('shows only the answer for the current key and aborts the one it replaced', async () => {
  const { calls, loader } = deferredLoads();
  const { rerender } = render(<View k="a" loader={loader} />);
  rerender(<View k="b" loader={loader} />);
  expect(calls.map((c) => [c.key, c.signal.aborted])).toEqual([
    ['a', true],
    ['b', false],
  ]);
  await act(async () => calls[1].resolve('B'));
  await act(async () => calls[0].resolve('A'));
  expect(screen.getByText('ready:B:')).toBeTruthy();

  // The next key keeps the last data on screen while it loads, then reports its failure.
  rerender(<View k="c" loader={loader} />);
  expect(screen.getByText('loading:B:')).toBeTruthy();
  await act(async () => calls[2].reject(new Error('offline')));
  expect(screen.getByText('error:B:offline')).toBeTruthy();
});

it('reloads each time its view is shown and cancels when it is left', async () => {
  const { calls, loader } = deferredLoads();
  const tree = (active: boolean) => (
    <ViewActiveContext.Provider value={active}>
      <View k="a" loader={loader} options={{ whenActive: true }} />
    </ViewActiveContext.Provider>
  );
  const { rerender } = render(tree(true));
  await act(async () => calls[0].resolve('first'));
  rerender(tree(false));
  expect(calls).toHaveLength(1);
  rerender(tree(true));
  expect(calls).toHaveLength(2);
  rerender(tree(false));
  expect(calls[1].signal.aborted).toBe(true);
  expect(screen.getByText('loading:first:')).toBeTruthy();
});
