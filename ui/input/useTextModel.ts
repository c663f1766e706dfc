import { useMemo, useRef, useState } from 'react';
import * as text from './text_model';
import type { TextState } from './text_model';

export type TextModelOps = {
  /** Each operation returns the state it leaves, before React has rendered it. */
  insert(value: string, max?: number): TextState;
  backspace(): TextState;
  deleteForward(): TextState;
  moveCaret(count: number): TextState;
  setCaret(position: number): TextState;
  replace(value: string): TextState;
  clear(): TextState;
  set(state: TextState): TextState;
  /** The latest state, edits made since the last render included. */
  read(): TextState;
};

export type TextModel = TextModelOps & { value: string; caret: number };

/**
 * A field's text and caret. The operations keep their identity for the life of the
 * component, and several in one event build on each other.
 */
export function useTextModel(initial = ''): TextModel {
  const [state, setState] = useState<TextState>(() => text.create(initial));
  // Two keys in one task must not both start from the last rendered state.
  const latest = useRef(state);

  const ops = useMemo<TextModelOps>(() => {
    const apply = (next: TextState): TextState => {
      if (next !== latest.current) {
        latest.current = next;
        setState(next);
      }
      return next;
    };
    return {
      insert: (value, max) => apply(text.insert(latest.current, value, max)),
      backspace: () => apply(text.backspace(latest.current)),
      deleteForward: () => apply(text.deleteForward(latest.current)),
      moveCaret: (count) => apply(text.moveCaret(latest.current, count)),
      setCaret: (position) => apply(text.setCaret(latest.current, position)),
      replace: (value) => apply(text.replace(latest.current, value)),
      clear: () => apply(text.clear(latest.current)),
      set: (next) => {
        const s = text.create(next.value, next.caret);
        const now = latest.current;
        return apply(s.value === now.value && s.caret === now.caret ? now : s);
      },
      read: () => latest.current,
    };
  }, []);

  return useMemo(() => ({ ...ops, value: state.value, caret: state.caret }), [ops, state]);
}
