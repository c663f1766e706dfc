import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { CreditSystem } from '../credits/credit_system';
import { defaultFeatures, saveFeatures } from '../foundation/settings';
import { keyboardStore } from './keyboard_scope';
import { TouchTextField, type TouchTextFieldProps } from './TouchTextField';
import { useTextModel } from './useTextModel';

// Keys that got past the fields to a page's own handler, and whether they came marked handled.
const seen: { key: string; handled: boolean }[] = [];
const onPageKey = (e: KeyboardEvent) => seen.push({ key: e.key, handled: e.defaultPrevented });

beforeEach(() => window.addEventListener('keydown', onPageKey));
afterEach(() => {
  cleanup();
  window.removeEventListener('keydown', onPageKey);
  seen.length = 0;
  localStorage.clear();
});

type Props = Omit<TouchTextFieldProps, 'model' | 'label'>;

function Field(props: Props) {
  const model = useTextModel('');
  return <TouchTextField model={model} label="Name" {...props} />;
}

const key = (k: string, init: KeyboardEventInit = {}, target: EventTarget = document.body) =>
  act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init }));
  });
const field = () => screen.getByRole('textbox', { name: 'Name' });
const isActive = () => field().hasAttribute('data-active');

describe('physical keys and the active field', () => {
  it('types, edits and acts while active; leaves modified, composing and input-bound keys to the page', () => {
    const onAction = vi.fn();
    const onActiveChange = vi.fn();
    const props: Props = { onAction, onActiveChange, hideKeyboardOnAction: true };
    const { rerender } = render(<Field {...props} activateSignal={0} />);
    expect(isActive()).toBe(false);
    rerender(<Field {...props} activateSignal={1} />);
    expect(isActive()).toBe(true);
    expect(onActiveChange.mock.calls).toEqual([[true]]);

    const input = document.body.appendChild(document.createElement('input'));
    key('a');
    key('b', { ctrlKey: true });
    key('c', { altKey: true });
    key('d', { metaKey: true });
    key('e', { isComposing: true });
    key('f', {}, input);
    key('ArrowUp');
    key('g');
    key('ArrowLeft');
    key('Backspace');
    input.remove();
    expect(field().textContent).toBe('g');
    expect(seen.map((s) => s.key)).toEqual(['b', 'c', 'd', 'e', 'f', 'ArrowUp']);

    key('Enter');
    expect(onAction).toHaveBeenCalledTimes(1);
    expect(keyboardStore.getSnapshot().active?.keyboardHidden).toBe(true);
    rerender(<Field {...props} activateSignal={1} actionDisabled />);
    key('Enter');
    expect(onAction).toHaveBeenCalledTimes(1);

    // Escape without a handler gives up the active state, and the page sees it as handled.
    key('Escape');
    expect(isActive()).toBe(false);
    expect(seen.at(-1)).toEqual({ key: 'Escape', handled: true });
    expect(onActiveChange.mock.calls).toEqual([[true], [false]]);
  });

  it('swallows typing keys while busy, and gives up the active state once not enabled', () => {
    const onAction = vi.fn();
    const { rerender } = render(<Field onAction={onAction} activateSignal={1} />);
    rerender(<Field onAction={onAction} activateSignal={2} />);
    key('o');
    key('k');
    rerender(<Field onAction={onAction} activateSignal={2} disabled />);
    for (const k of ['x', 'Enter', 'Backspace', 'Delete', 'Escape', 'ArrowLeft']) key(k);
    expect(field().textContent).toBe('ok');
    expect(onAction).not.toHaveBeenCalled();
    expect(isActive()).toBe(true);
    expect(seen.map((s) => s.key)).toEqual(['ArrowLeft']);

    // Neither a new signal while disabled nor an enabled-but-hidden field takes the keys.
    rerender(<Field onAction={onAction} activateSignal={2} enabled={false} />);
    expect(isActive()).toBe(false);
    rerender(<Field onAction={onAction} activateSignal={3} enabled={false} />);
    expect(isActive()).toBe(false);
    rerender(<Field onAction={onAction} activateSignal={4} disabled />);
    expect(isActive()).toBe(false);
    rerender(<Field onAction={onAction} activateSignal={5} />);
    expect(isActive()).toBe(true);
  });

  it('lets a coin key mapped to a printable character reach the credit system first', () => {
    saveFeatures({ ...defaultFeatures(), creditSystem: true, creditPulseKey: '5' });
    const credits = new CreditSystem();
    const stop = credits.start(window);
    render(<Field listenAnywhere />);
    key('5');
    expect(isActive()).toBe(false);
    key('4');
    key('5');
    expect(field().textContent).toBe('4');
    expect(credits.getSnapshot().credits.bank).toBe(2);
    stop();
  });
});
