import { useEffect, useRef, useState } from 'react';
import { useViewActive, useViewScroller } from '../screen/useViewActive';
import { keyboardStore } from '../input';
import { scrollForIndex, typedTarget } from './layout_rules';
import { itemScrollTop } from './VirtualGrid';

const BUFFER_MS = 1000;
const MAX_BUFFER = 64;

const typingInto = (target: EventTarget | null) =>
  target instanceof HTMLElement && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName) || target.getAttribute('role') === 'textbox');

/**
 * Letters typed anywhere on a long list jump to the first name starting with them, by
 * scrolling the view in proportion, as the letter rail does; the buffer clears a second
 * after the last key. Returns the buffer to show ('' when none).
 */
export function useTypeToJump(names: readonly string[]): string {
  const active = useViewActive();
  const scroller = useViewScroller();
  const [buffer, setBuffer] = useState('');
  const namesRef = useRef(names);
  namesRef.current = names;
  const jumpRef = useRef<(index: number) => void>(() => {});
  jumpRef.current = (index: number) => {
    if (scroller) scroller.scrollTop = itemScrollTop(scroller, index) ?? scrollForIndex(index, names.length, scroller.scrollHeight - scroller.clientHeight);
  };

  useEffect(() => {
    if (!active) return;
    let typed = '';
    let timer: ReturnType<typeof setTimeout> | undefined;
    const set = (next: string) => {
      typed = next;
      setBuffer(next);
      clearTimeout(timer);
      if (next) timer = setTimeout(() => set(''), BUFFER_MS);
    };
    const ours = (e: KeyboardEvent) =>
      !(e.ctrlKey || e.metaKey || e.altKey || e.isComposing || typingInto(e.target)) &&
      // A text field or a dialog has the keyboard.
      !keyboardStore.activeField() &&
      !document.querySelector('[aria-modal="true"]');
    const type = (key: string) => {
      set((typed + key).slice(0, MAX_BUFFER));
      const index = typedTarget(namesRef.current, typed);
      if (index >= 0) jumpRef.current(index);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !ours(e)) return;
      if (e.key === 'Escape') return set('');
      if (e.key === 'Backspace') return set(typed.slice(0, -1));
      if (e.key.length === 1) type(e.key);
    };
    // A space within a name being typed belongs to the name, whatever has focus: a focused
    // tab or button would take it as a press. Taken before anything else sees it.
    const onSpace = (e: KeyboardEvent) => {
      if (e.key !== ' ' || typed === '' || !ours(e)) return;
      e.preventDefault();
      e.stopPropagation();
      type(' ');
    };
    window.addEventListener('keydown', onSpace, true);
    window.addEventListener('keydown', onKey);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('keydown', onSpace, true);
      window.removeEventListener('keydown', onKey);
    };
  }, [active]);

  return buffer;
}
