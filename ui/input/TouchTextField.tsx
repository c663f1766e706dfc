import {
  useEffect,
  useId,
  useLayoutEffect,
  useMemo,
  useRef,
  useSyncExternalStore,
  type FocusEvent,
  type PointerEvent as ReactPointerEvent,
  type ReactNode,
} from 'react';
import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import { useFeatures } from '../foundation/settings/useFeatures';
import { keyboardStore, useKeyboardScopeId, type FieldHandle, type FieldInfo, type FieldMode } from './keyboard_scope';
import { boundaries, DEFAULT_MAX_LENGTH } from './text_model';
import type { TextModel } from './useTextModel';
import styles from './TouchTextField.module.css';

export type TouchTextFieldProps = {
  model: TextModel;
  /** Picks the on-screen keyboard's extra keys and action label. */
  mode?: FieldMode;
  actionLabel?: string;
  /** Enter and the keyboard's action key. */
  onAction?: () => void;
  hideKeyboardOnAction?: boolean;
  /** Escape; without it Escape makes the field give up the active state. */
  onEscape?: () => void;
  /** In UTF-16 code units. */
  maxLength?: number;
  placeholder?: string;
  /** One "•" per character; on by default in password mode. */
  password?: boolean;
  /** The accessible name. */
  label: string;
  leading?: ReactNode;
  trailing?: ReactNode;
  /** A field that is not enabled cannot be active (a screen that is not showing). */
  enabled?: boolean;
  /** Shown dimmed; keys meant for it are swallowed while it stays active. */
  disabled?: boolean;
  actionDisabled?: boolean;
  /** Catches a printable key pressed anywhere while no field is active. */
  listenAnywhere?: boolean;
  /** Any value; each change after mount makes the field active. */
  activateSignal?: unknown;
  /** Every change of the text the user makes through this field. */
  onEdit?: (value: string) => void;
  /** After the Clear button emptied the field. */
  onClear?: () => void;
  onActiveChange?: (active: boolean) => void;
  className?: string;
};

const keepFocus = (e: { preventDefault(): void }) => e.preventDefault();

/**
 * A single-line text field drawn by the UI itself, with its own caret, so that the system's
 * keyboard never pops up on the kiosk. Typed into by the on-screen keyboard and by a
 * physical one while it is the active field.
 */
export function TouchTextField(props: TouchTextFieldProps) {
  const {
    model,
    mode = 'text',
    actionLabel,
    placeholder,
    password = mode === 'password',
    label,
    leading,
    trailing,
    enabled = true,
    disabled = false,
    actionDisabled = false,
    listenAnywhere = false,
    activateSignal,
    onActiveChange,
    className,
  } = props;
  const id = useId();
  const scope = useKeyboardScopeId();
  const { touchKeyboard } = useFeatures();
  const boxRef = useRef<HTMLDivElement>(null);
  const scrollerRef = useRef<HTMLDivElement>(null);
  const textRef = useRef<HTMLSpanElement>(null);
  const caretRef = useRef<HTMLSpanElement>(null);
  const latest = useRef(props);
  latest.current = props;

  const active = useSyncExternalStore(keyboardStore.subscribe, () => keyboardStore.getSnapshot().active?.id === id);
  const keyboardHidden = useSyncExternalStore(
    keyboardStore.subscribe,
    () => keyboardStore.getSnapshot().active?.id === id && keyboardStore.getSnapshot().active!.keyboardHidden,
  );

  const handle = useMemo<FieldHandle & { clear(): void }>(() => {
    const edit = (change: (m: TextModel) => { value: string }) => {
      const p = latest.current;
      const before = p.model.read().value;
      const after = change(p.model).value;
      if (after !== before) p.onEdit?.(after);
    };
    return {
      insert: (text) => edit((m) => m.insert(text, latest.current.maxLength ?? DEFAULT_MAX_LENGTH)),
      backspace: () => edit((m) => m.backspace()),
      deleteForward: () => edit((m) => m.deleteForward()),
      moveCaret: (count) => latest.current.model.moveCaret(count),
      home: () => latest.current.model.setCaret(0),
      end: () => latest.current.model.setCaret(latest.current.model.read().value.length),
      action: () => {
        const p = latest.current;
        if (p.actionDisabled) return;
        p.onAction?.();
        if (p.hideKeyboardOnAction) keyboardStore.setKeyboardHidden(id, true);
      },
      escape: () => {
        const p = latest.current;
        if (p.onEscape) p.onEscape();
        else keyboardStore.deactivate(id);
      },
      clear: () => {
        edit((m) => m.clear());
        latest.current.onClear?.();
      },
      element: () => boxRef.current,
    };
  }, [id]);

  const info = useMemo<FieldInfo>(
    () => ({ mode, actionLabel, actionDisabled, disabled, enabled, listenAnywhere }),
    [mode, actionLabel, actionDisabled, disabled, enabled, listenAnywhere],
  );
  const infoRef = useRef(info);
  infoRef.current = info;

  useEffect(() => keyboardStore.registerField(id, scope, infoRef.current, handle), [id, scope, handle]);
  useEffect(() => keyboardStore.updateField(id, info), [id, info]);

  const signal = useRef(activateSignal);
  useEffect(() => {
    if (Object.is(signal.current, activateSignal)) return;
    signal.current = activateSignal;
    if (enabled && !disabled) keyboardStore.activate(id);
    // Only a change of the signal activates, not a change of enabled or disabled.
  }, [activateSignal, id]);

  const reported = useRef(false);
  useEffect(() => {
    if (reported.current === active) return;
    reported.current = active;
    onActiveChange?.(active);
  }, [active]);

  const shown = password ? '•'.repeat(boundaries(model.value).length - 1) : model.value;
  // Caret positions in the shown text, index for index with those of the value.
  const valueStops = useMemo(() => boundaries(model.value), [model.value]);
  const shownStops = password ? valueStops.map((_, i) => i) : valueStops;
  const caretIndex = Math.max(valueStops.indexOf(model.caret), 0);

  // The caret where the text puts it, and the text scrolled so the caret shows.
  useLayoutEffect(() => {
    const scroller = scrollerRef.current;
    const caret = caretRef.current;
    if (!active || !scroller || !caret) return;
    const x = stopX(textRef.current, shownStops, caretIndex, scroller);
    caret.style.left = `${x}px`;
    const width = scroller.clientWidth;
    if (x > scroller.scrollLeft + width - 2) scroller.scrollLeft = x - width + 2;
    else if (x < scroller.scrollLeft) scroller.scrollLeft = x;
  });

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (!e.isPrimary || e.button !== 0 || !enabled || disabled) return;
    if (!keyboardStore.activate(id)) return;
    // A finger on the field means "I want to type": the keyboard comes back if it was hidden.
    keyboardStore.setKeyboardHidden(id, false);
    const nearest = nearestStop(textRef.current, shownStops, e.clientX, e.clientY);
    if (nearest !== null) model.setCaret(valueStops[nearest]);
  };

  const onFocus = (e: FocusEvent<HTMLDivElement>) => {
    if (e.target === e.currentTarget && enabled && !disabled && e.currentTarget.matches(':focus-visible')) keyboardStore.activate(id);
  };

  // Keep the active field and its controls in sight above the on-screen keyboard, once the
  // keyboard has taken its place.
  const fieldRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!active || !touchKeyboard) return;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => fieldRef.current?.scrollIntoView({ block: 'nearest' }));
    });
    return () => cancelAnimationFrame(frame);
  }, [active, touchKeyboard]);

  const classes = [styles.field, className].filter(Boolean).join(' ');
  return (
    <div ref={fieldRef} className={classes}>
      <div
        ref={boxRef}
        role="textbox"
        aria-label={label}
        aria-disabled={disabled || undefined}
        aria-placeholder={placeholder}
        tabIndex={enabled && !disabled ? 0 : -1}
        className={styles.box}
        data-active={active || undefined}
        onPointerDown={onPointerDown}
        onFocus={onFocus}
      >
        {leading && <span className={styles.decoration}>{leading}</span>}
        <div ref={scrollerRef} className={styles.scroller}>
          <span ref={textRef} className={styles.text}>
            {shown}
          </span>
          {shown === '' && placeholder && (
            <span className={styles.placeholder} aria-hidden="true">
              {placeholder}
            </span>
          )}
          {active && <span ref={caretRef} key={`${model.value.length}:${model.caret}`} className={styles.caret} aria-hidden="true" />}
        </div>
        {trailing && <span className={styles.decoration}>{trailing}</span>}
      </div>
      {active && touchKeyboard && (
        // Touch aids only: a physical keyboard has its own keys for all of them, so they stay
        // out of the Tab order, which then does not change with the active field.
        <div className={styles.controls} onPointerDown={keepFocus} onMouseDown={keepFocus}>
          <Button variant="ghost" round tabIndex={-1} aria-label="Move cursor left" disabled={disabled} onClick={() => handle.moveCaret(-1)}>
            <Icon name="back" />
          </Button>
          <Button variant="ghost" round tabIndex={-1} aria-label="Move cursor right" disabled={disabled} onClick={() => handle.moveCaret(1)}>
            <Icon name="back" className={styles.mirrored} />
          </Button>
          {model.value !== '' && (
            <Button variant="ghost" tabIndex={-1} disabled={disabled} onClick={handle.clear}>
              Clear
            </Button>
          )}
          <Button variant="ghost" tabIndex={-1} className={styles.toggle} onClick={() => keyboardStore.setKeyboardHidden(id, !keyboardHidden)}>
            {keyboardHidden ? 'Show keyboard' : 'Hide keyboard'}
          </Button>
        </div>
      )}
    </div>
  );
}

/** Where a caret position lies horizontally and vertically on screen, from a DOM range. */
function stopPoint(text: Text, stops: number[], index: number): { x: number; y: number } | null {
  const range = document.createRange();
  const after = index > 0;
  range.setStart(text, stops[after ? index - 1 : index]);
  range.setEnd(text, stops[after ? index : index + 1]);
  // Absent where there is no layout (jsdom).
  if (typeof range.getClientRects !== 'function') return null;
  const rects = range.getClientRects();
  const rect = after ? rects[rects.length - 1] : rects[0];
  if (!rect) return null;
  return { x: after ? rect.right : rect.left, y: rect.top + rect.height / 2 };
}

const textNode = (span: HTMLSpanElement | null): Text | null =>
  span?.firstChild instanceof Text && span.firstChild.length > 0 ? span.firstChild : null;

/** The caret position nearest a touch; vertical distance counts double, as lines are far apart. */
function nearestStop(span: HTMLSpanElement | null, stops: number[], x: number, y: number): number | null {
  const text = textNode(span);
  if (!text) return 0;
  let best: number | null = null;
  let bestDistance = Infinity;
  stops.forEach((_, i) => {
    const p = stopPoint(text, stops, i);
    if (!p) return;
    const distance = Math.abs(p.x - x) + 2 * Math.abs(p.y - y);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
    }
  });
  return best;
}

/** A caret position's offset from the start of the scrolled content. */
function stopX(span: HTMLSpanElement | null, stops: number[], index: number, scroller: HTMLElement): number {
  const text = textNode(span);
  const p = text ? stopPoint(text, stops, index) : null;
  const left = scroller.getBoundingClientRect().left - scroller.scrollLeft;
  if (!p) return (span?.getBoundingClientRect().left ?? left) - left;
  return p.x - left;
}
