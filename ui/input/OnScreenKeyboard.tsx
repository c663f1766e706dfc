import { useEffect, useRef, useState, type CSSProperties, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react';
import { keyboardRows, type KeySpec, type Layer } from './keyboard_layouts';
import type { FieldMode } from './keyboard_scope';
import styles from './OnScreenKeyboard.module.css';

/** Backspace held down: the first repeat after this long, then one every REPEAT_MS. */
export const HOLD_DELAY_MS = 420;
export const REPEAT_MS = 85;

export const KEYBOARD_HINT = 'Hold Backspace to delete repeatedly. Shift affects the next letter. No autocorrect.';

export type OnScreenKeyboardProps = {
  mode: FieldMode;
  /** Replaces the mode's own label on the action key. */
  actionLabel?: string;
  actionDisabled?: boolean;
  /** Every key inert, as when the field is busy. */
  disabled?: boolean;
  onInsert(text: string): void;
  onBackspace(): void;
  /** The action key: whatever Enter does in the field. */
  onAction(): void;
};

// Keys never take focus: the field keeps it, and with it the caret.
const keepFocus = (e: { preventDefault(): void }) => e.preventDefault();

const isLetter = (char: string) => char.toLowerCase() !== char.toUpperCase();

/** The touch keyboard for one field; its Shift and layer are its own and start fresh per field. */
export function OnScreenKeyboard({ mode, actionLabel, actionDisabled = false, disabled = false, onInsert, onBackspace, onAction }: OnScreenKeyboardProps) {
  const [layer, setLayer] = useState<Layer>('letters');
  const [shift, setShift] = useState(false);
  const backspaceRef = useRef(onBackspace);
  backspaceRef.current = onBackspace;
  const rootRef = useRef<HTMLDivElement>(null);

  // A physical Shift let go ends the on-screen one too.
  useEffect(() => {
    const onKeyUp = (e: KeyboardEvent) => {
      if (e.key === 'Shift') setShift(false);
    };
    window.addEventListener('keyup', onKeyUp);
    return () => window.removeEventListener('keyup', onKeyUp);
  }, []);

  // Screens can keep their content clear of the keyboard with this height.
  useEffect(() => {
    const el = rootRef.current;
    const root = document.documentElement;
    if (!el) return;
    const update = () => root.style.setProperty('--keyboard-height', `${el.offsetHeight}px`);
    update();
    const observer = new ResizeObserver(update);
    observer.observe(el);
    return () => {
      observer.disconnect();
      root.style.removeProperty('--keyboard-height');
    };
  }, []);

  const hold = useBackspaceHold(disabled, () => backspaceRef.current());

  const typeChar = (char: string) => {
    if (shift && isLetter(char)) {
      onInsert(char.toUpperCase());
      setShift(false);
    } else {
      onInsert(char);
    }
  };

  // Between letters and symbols: always onto the first symbol page, with Shift let go.
  const switchLayer = (to: Layer) => {
    setLayer(to);
    setShift(false);
  };

  const renderKey = (key: KeySpec, i: number): ReactNode => {
    const span = { gridColumn: `span ${key.span}` };
    switch (key.kind) {
      case 'gap':
        return <span key={i} style={span} aria-hidden="true" />;
      case 'char': {
        const label = shift && layer === 'letters' ? key.char.toUpperCase() : key.char;
        return (
          <Key key={i} style={span} label={label} disabled={disabled} onPress={() => typeChar(key.char)}>
            {label}
          </Key>
        );
      }
      case 'shift':
        return (
          <Key key={i} style={span} label="Shift" pressed={shift} variant="function" disabled={disabled} onPress={() => setShift((s) => !s)}>
            <Glyph d="M12 4 4 12h4.5v7h7v-7H20Z" />
          </Key>
        );
      case 'page':
        return (
          <Key key={i} style={span} label={key.name} variant="function" disabled={disabled} onPress={() => setLayer(key.to)}>
            {key.label}
          </Key>
        );
      case 'backspace':
        return (
          <Key
            key={i}
            style={span}
            label="Backspace"
            variant="function"
            disabled={disabled}
            held={hold.holding}
            onPointerDown={hold.start}
            onPointerEnd={hold.stop}
            onPress={hold.click}
          >
            <Glyph d="M9 5h11v14H9l-6-7ZM12.5 9.5l5 5M17.5 9.5l-5 5" />
          </Key>
        );
      case 'layer':
        return (
          <Key key={i} style={span} label={key.label} variant="function" disabled={disabled} onPress={() => switchLayer(key.to)}>
            {key.label}
          </Key>
        );
      case 'space':
        return (
          <Key key={i} style={span} label="space" disabled={disabled} onPress={() => onInsert(' ')}>
            space
          </Key>
        );
      case 'action':
        return (
          <Key key={i} style={span} label={key.label} variant="action" disabled={disabled || actionDisabled} onPress={onAction}>
            {key.label}
          </Key>
        );
    }
  };

  return (
    <div
      ref={rootRef}
      className={styles.keyboard}
      role="group"
      aria-label="On-screen keyboard"
      onPointerDown={keepFocus}
      onMouseDown={keepFocus}
    >
      <div className={styles.keys}>{keyboardRows(mode, layer, actionLabel).flatMap((row, r) => row.map((key, i) => renderKey(key, r * 100 + i)))}</div>
      <p className={styles.hint}>{KEYBOARD_HINT}</p>
    </div>
  );
}

function Glyph({ d }: { d: string }) {
  return (
    <svg width="26" height="26" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinejoin="round" strokeLinecap="round" aria-hidden="true" focusable="false">
      <path d={d} />
    </svg>
  );
}

type KeyProps = {
  label: string;
  style: CSSProperties;
  variant?: 'char' | 'function' | 'action';
  disabled: boolean;
  pressed?: boolean;
  held?: boolean;
  onPress(): void;
  onPointerDown?(e: ReactPointerEvent<HTMLButtonElement>): void;
  onPointerEnd?(): void;
  children: ReactNode;
};

function Key({ label, style, variant = 'char', disabled, pressed, held, onPress, onPointerDown, onPointerEnd, children }: KeyProps) {
  const [down, setDown] = useState(false);
  // A key acts only for a press that began on it. The tap that opened the keyboard began
  // on the field, and its click lands on whatever key now sits under the finger.
  const armed = useRef(false);
  const release = () => {
    setDown(false);
    onPointerEnd?.();
  };
  return (
    <button
      type="button"
      tabIndex={-1}
      className={[styles.key, styles[variant]].filter(Boolean).join(' ')}
      style={style}
      aria-label={label}
      aria-pressed={pressed}
      aria-disabled={disabled || undefined}
      data-down={down || held || undefined}
      onPointerDown={(e) => {
        e.preventDefault();
        armed.current = true;
        if (disabled) return;
        setDown(true);
        onPointerDown?.(e);
      }}
      onPointerUp={release}
      onPointerCancel={release}
      onLostPointerCapture={release}
      onPointerLeave={() => setDown(false)}
      onClick={(e) => {
        // A click made without a pointer (detail 0: assistive technology) has no press to check.
        const began = armed.current || e.detail === 0;
        armed.current = false;
        if (began && !disabled) onPress();
      }}
    >
      {children}
    </button>
  );
}

/**
 * Backspace repeating while held: once after HOLD_DELAY_MS, then every REPEAT_MS. The click
 * that ends a hold that already deleted does nothing more; a short tap deletes once.
 */
function useBackspaceHold(disabled: boolean, remove: () => void) {
  const timers = useRef<{ delay?: ReturnType<typeof setTimeout>; repeat?: ReturnType<typeof setInterval> }>({});
  const repeated = useRef(false);
  const [holding, setHolding] = useState(false);
  const removeRef = useRef(remove);
  removeRef.current = remove;

  const stop = () => {
    clearTimeout(timers.current.delay);
    clearInterval(timers.current.repeat);
    timers.current = {};
    setHolding(false);
  };

  useEffect(() => {
    if (disabled) stop();
  }, [disabled]);

  useEffect(() => {
    const onHidden = () => document.visibilityState === 'hidden' && stop();
    window.addEventListener('blur', stop);
    document.addEventListener('visibilitychange', onHidden);
    return () => {
      stop();
      window.removeEventListener('blur', stop);
      document.removeEventListener('visibilitychange', onHidden);
    };
  }, []);

  const fire = () => {
    repeated.current = true;
    removeRef.current();
  };

  return {
    holding,
    stop,
    start(e: ReactPointerEvent<HTMLButtonElement>) {
      // A second finger or a right button does not start a hold.
      if (!e.isPrimary || e.button !== 0) return;
      stop();
      repeated.current = false;
      // Keeps the pointer's release on this key even if the finger slides off it.
      try {
        e.currentTarget.setPointerCapture(e.pointerId);
      } catch {
        /* a pointer that is already gone */
      }
      setHolding(true);
      timers.current.delay = setTimeout(() => {
        fire();
        timers.current.repeat = setInterval(fire, REPEAT_MS);
      }, HOLD_DELAY_MS);
    },
    click() {
      if (repeated.current) {
        repeated.current = false;
        return;
      }
      removeRef.current();
    },
  };
}
