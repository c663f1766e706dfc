import { afterEach, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { RETRY_DELAYS_MS, retryDelay, useLoad, type LoadOptions } from './useLoad';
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

it('tries a failed load again by itself, waiting longer each time, only while its view is shown', async () => {
  vi.useFakeTimers();
  try {
    const { calls, loader } = deferredLoads();
    const tree = (active: boolean) => (
      <ViewActiveContext.Provider value={active}>
        <View k="a" loader={loader} />
      </ViewActiveContext.Provider>
    );
    const { rerender } = render(tree(true));
    await act(async () => calls[0].reject(new Error('offline')));
    await act(async () => vi.advanceTimersByTime(retryDelay(1) - 1));
    expect(calls).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(calls).toHaveLength(2);
    await act(async () => calls[1].reject(new Error('offline')));
    await act(async () => vi.advanceTimersByTime(retryDelay(1)));
    expect(calls).toHaveLength(2); // the second wait is longer
    await act(async () => vi.advanceTimersByTime(retryDelay(2) - retryDelay(1)));
    expect(calls).toHaveLength(3);

    // Hidden, it waits; an answer resets the waits.
    await act(async () => calls[2].reject(new Error('offline')));
    rerender(tree(false));
    await act(async () => vi.advanceTimersByTime(RETRY_DELAYS_MS.at(-1)! * 2));
    expect(calls).toHaveLength(3);
    rerender(tree(true));
    await act(async () => vi.advanceTimersByTime(retryDelay(3)));
    expect(calls).toHaveLength(4);
    await act(async () => calls[3].resolve('back'));
    expect(screen.getByText('ready:back:')).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(RETRY_DELAYS_MS.at(-1)! * 2));
    expect(calls).toHaveLength(4);
  } finally {
    vi.useRealTimers();
  }
});
