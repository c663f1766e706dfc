// A physical keyboard typing into the active field. The field is not an <input>, so the
// keys are taken from the window in the capture phase, ahead of the screens' own key
// handling; keys the field does not use pass on untouched.
import type { FieldHandle, FieldInfo } from './field_types';

type Store = {
  activeField(): { id: string; info: FieldInfo; handle: FieldHandle } | null;
  listeningField(): { id: string; handle: FieldHandle } | null;
  activate(id: string): boolean;
};

/** One visible character: what a key types, as opposed to "Enter" or "ArrowLeft". */
export function isPrintable(key: string): boolean {
  if (key.length === 0 || /[\u0000-\u001f\u007f]/.test(key)) return false;
  const chars = [...key];
  if (chars.length === 1) return true;
  // Some layouts send a letter with a combining mark as one key.
  const Segmenter = (Intl as { Segmenter?: typeof Intl.Segmenter }).Segmenter;
  return Segmenter !== undefined && [...new Segmenter('en', { granularity: 'grapheme' }).segment(key)].length === 1;
}

/** Line breaks would end a single-line field; a pasted address or list reads as spaces. */
export const pasteText = (text: string) => text.replace(/[\r\n\u2028\u2029]+/g, ' ');

const isRealInput = (target: EventTarget | null) =>
  target instanceof HTMLInputElement ||
  target instanceof HTMLTextAreaElement ||
  target instanceof HTMLSelectElement ||
  (target instanceof HTMLElement && target.isContentEditable);

const isButton = (target: EventTarget | null) =>
  target instanceof Element && target.closest('button, [role="button"]') !== null;

const SWALLOWED_WHEN_DISABLED = new Set(['Enter', 'Escape', 'Backspace', 'Delete']);

export function installPhysicalKeys(win: Window, store: Store): () => void {
  // Set by Tab, cleared by any pointer press: the user is moving through buttons with the
  // keyboard, so Enter or Space on a focused button are meant for the button.
  let keyboardNavigation = false;
  // Enter or Space taken on key-down; their key-up must not click a focused button either.
  const taken = new Set<string>();

  const consume = (e: KeyboardEvent) => {
    e.preventDefault();
    e.stopPropagation();
    if (e.key === 'Enter' || e.key === ' ') taken.add(e.code || e.key);
  };

  const leftAlone = (e: KeyboardEvent) =>
    isRealInput(e.target) || e.ctrlKey || e.metaKey || e.altKey || e.isComposing || e.keyCode === 229;

  const meantForButton = (e: KeyboardEvent) =>
    keyboardNavigation && (e.key === 'Enter' || e.key === ' ') && isButton(e.target);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Tab') {
      keyboardNavigation = true;
      return;
    }
    if (leftAlone(e) || meantForButton(e)) return;
    const printable = isPrintable(e.key);
    const active = store.activeField();

    if (!active) {
      const listening = printable ? store.listeningField() : null;
      if (listening && store.activate(listening.id)) {
        consume(e);
        listening.handle.insert(e.key);
      }
      return;
    }

    const { info, handle } = active;
    if (!info.enabled || info.disabled) {
      if (printable || SWALLOWED_WHEN_DISABLED.has(e.key)) consume(e);
      return;
    }
    switch (e.key) {
      case 'Escape':
        // Marked as handled but left to travel on: a dialog or the shell may still react.
        e.preventDefault();
        handle.escape();
        return;
      case 'Enter':
        consume(e);
        handle.action();
        return;
      case 'Backspace':
        consume(e);
        handle.backspace();
        return;
      case 'Delete':
        consume(e);
        handle.deleteForward();
        return;
      case 'ArrowLeft':
        consume(e);
        handle.moveCaret(-1);
        return;
      case 'ArrowRight':
        consume(e);
        handle.moveCaret(1);
        return;
      case 'Home':
        consume(e);
        handle.home();
        return;
      case 'End':
        consume(e);
        handle.end();
        return;
    }
    if (printable) {
      consume(e);
      handle.insert(e.key);
    }
  };

  const onKeyUp = (e: KeyboardEvent) => {
    if (taken.delete(e.code || e.key)) {
      e.preventDefault();
      e.stopPropagation();
    }
  };

  const onPointerDown = () => {
    keyboardNavigation = false;
  };

  // A key released in another window never comes back up here.
  const onBlur = () => taken.clear();

  const onPaste = (e: ClipboardEvent) => {
    const active = store.activeField();
    if (!active || isRealInput(e.target)) return;
    e.preventDefault();
    if (!active.info.enabled || active.info.disabled) return;
    const text = e.clipboardData?.getData('text/plain') ?? '';
    if (text) active.handle.insert(pasteText(text));
  };

  win.addEventListener('keydown', onKeyDown, { capture: true });
  win.addEventListener('keyup', onKeyUp, { capture: true });
  win.addEventListener('pointerdown', onPointerDown, { capture: true });
  win.addEventListener('paste', onPaste, { capture: true });
  win.addEventListener('blur', onBlur);
  return () => {
    win.removeEventListener('blur', onBlur);
    win.removeEventListener('keydown', onKeyDown, { capture: true });
    win.removeEventListener('keyup', onKeyUp, { capture: true });
    win.removeEventListener('pointerdown', onPointerDown, { capture: true });
    win.removeEventListener('paste', onPaste, { capture: true });
  };
}
