import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { COVER_SETTLE_MS, CoverImage } from './CoverImage';

// jsdom has no layout: this observer is told by the test what is near the screen.
type Callback = (records: { target: Element; isIntersecting: boolean }[]) => void;
const observers: { callback: Callback; targets: Set<Element> }[] = [];
class FakeIntersectionObserver {
  private readonly entry: { callback: Callback; targets: Set<Element> };
  constructor(callback: Callback) {
    this.entry = { callback, targets: new Set() };
    observers.push(this.entry);
  }
  observe(el: Element) {
    this.entry.targets.add(el);
  }
  unobserve(el: Element) {
    this.entry.targets.delete(el);
  }
  disconnect() {
    this.entry.targets.clear();
  }
}
const report = (near: Element[], far: Element[] = []) =>
  act(() => {
    for (const o of observers) {
      const records = [...near.map((target) => ({ target, isIntersecting: true })), ...far.map((target) => ({ target, isIntersecting: false }))];
      o.callback(records.filter((r) => o.targets.has(r.target)));
    }
  });

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('IntersectionObserver', FakeIntersectionObserver);
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

it('loads a lazy cover only once it has stayed near the screen, and never one a fling passed by', async () => {
  const { container } = render(
    <div>
      {['a', 'b', 'c'].map((id) => (
        <CoverImage key={id} src={`/art/${id}`} alt={id} />
      ))}
      <CoverImage src="/art/first" alt="first" eager />
    </div>,
  );
  const boxes = [...container.firstElementChild!.children].slice(0, 3);
  const imgs = () => [...container.querySelectorAll('img')].map((i) => i.getAttribute('src'));
  expect(imgs()).toEqual(['/art/first']);

  // Far below: nothing, however long it waits.
  await act(() => vi.advanceTimersByTimeAsync(5 * COVER_SETTLE_MS));
  expect(imgs()).toEqual(['/art/first']);

  // "a" and "b" come near together; "b" is flung past before the settle time.
  await report([boxes[0], boxes[1]]);
  await act(() => vi.advanceTimersByTimeAsync(COVER_SETTLE_MS / 2));
  await report([], [boxes[1]]);
  await act(() => vi.advanceTimersByTimeAsync(COVER_SETTLE_MS));
  expect(imgs()).toEqual(['/art/a', '/art/first']);

  // "b" comes back and stays: it loads after a full settle time of its own.
  await report([boxes[1]]);
  await act(() => vi.advanceTimersByTimeAsync(COVER_SETTLE_MS - 1));
  expect(imgs()).toEqual(['/art/a', '/art/first']);
  await act(() => vi.advanceTimersByTimeAsync(1));
  expect(imgs()).toEqual(['/art/a', '/art/b', '/art/first']);
});
