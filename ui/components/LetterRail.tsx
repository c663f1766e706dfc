import { useEffect, useRef, useState, type PointerEvent } from 'react';
import { useViewScroller } from '../screen/useViewActive';
import { useFeatures } from '../foundation/settings/useFeatures';
import { letterTarget, presentLetters, scrollForIndex, type Letter } from './layout_rules';
import { itemScrollTop } from './VirtualGrid';
import styles from './LetterRail.module.css';

const MIN_NAMES = 20;
const POPUP_MS = 900;
/** The room one letter needs on the rail, its spacing included. */
const LETTER_PX = 22;

function useScrollerBox(scroller: HTMLElement | null) {
  const [box, setBox] = useState({ height: 0, scrollTop: 0, scrollHeight: 0 });
  useEffect(() => {
    if (!scroller) return;
    const read = () => setBox({ height: scroller.clientHeight, scrollTop: scroller.scrollTop, scrollHeight: scroller.scrollHeight });
    read();
    const observer = new ResizeObserver(read);
    observer.observe(scroller);
    if (scroller.firstElementChild) observer.observe(scroller.firstElementChild);
    scroller.addEventListener('scroll', read, { passive: true });
    return () => {
      observer.disconnect();
      scroller.removeEventListener('scroll', read);
    };
  }, [scroller]);
  return box;
}

/**
 * The right-hand rail of a long list: the letters present (20 names or more), or a plain
 * scroll thumb for short lists. Either moves the view's own scrolling box.
 */
export function LetterRail({ names }: { names: readonly string[] }) {
  const { letterJump } = useFeatures();
  const scroller = useViewScroller();
  const box = useScrollerBox(scroller);
  const railRef = useRef<HTMLDivElement>(null);
  const [popup, setPopup] = useState<Letter | null>(null);
  const popupTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const drag = useRef<{ lastY: number; overflow: string } | null>(null);
  const letters = presentLetters(names);
  const railHeight = Math.max(0, box.height - 16);

  useEffect(() => () => clearTimeout(popupTimer.current), []);
  if (!letterJump || !scroller || names.length === 0 || railHeight === 0) return null;

  const range = () => scroller.scrollHeight - scroller.clientHeight;

  if (names.length < MIN_NAMES) {
    if (box.scrollHeight <= box.height) return null;
    const thumb = Math.max(28, (box.height / box.scrollHeight) * railHeight);
    const top = (box.scrollTop / Math.max(1, box.scrollHeight - box.height)) * (railHeight - thumb);
    const onThumb = (e: PointerEvent<HTMLDivElement>) => {
      if (!drag.current) return;
      const rail = railRef.current!.getBoundingClientRect();
      const fraction = Math.min(1, Math.max(0, (e.clientY - rail.top - thumb / 2) / (railHeight - thumb)));
      scroller.scrollTop = fraction * range();
    };
    return (
      <div className={styles.dock}>
        <div
          ref={railRef}
          className={styles.track}
          style={{ height: railHeight }}
          onPointerDown={(e) => {
            e.currentTarget.setPointerCapture(e.pointerId);
            drag.current = { lastY: e.clientY, overflow: '' };
            onThumb(e);
          }}
          onPointerMove={onThumb}
          onPointerUp={() => (drag.current = null)}
          onPointerCancel={() => (drag.current = null)}
        >
          <div className={styles.thumb} style={{ height: thumb, transform: `translateY(${top}px)` }} />
        </div>
      </div>
    );
  }

  const pick = (clientY: number, dragging: boolean) => {
    const rail = railRef.current!.getBoundingClientRect();
    const state = drag.current!;
    // A wild jump during a drag is a second finger or a glitch, not the finger moving.
    if (dragging && Math.abs(clientY - state.lastY) > Math.max(48, (railHeight * 4) / 27)) return;
    state.lastY = clientY;
    const i = Math.min(letters.length - 1, Math.max(0, Math.floor(((clientY - rail.top) / rail.height) * letters.length)));
    const letter = letters[i];
    const index = letterTarget(names, letter);
    scroller.scrollTop = itemScrollTop(scroller, index) ?? scrollForIndex(index, names.length, range());
    setPopup(letter);
    clearTimeout(popupTimer.current);
    popupTimer.current = setTimeout(() => setPopup(null), POPUP_MS);
  };
  const shownEvery = Math.max(1, Math.ceil((letters.length * LETTER_PX) / railHeight));
  const release = () => {
    if (drag.current) scroller.style.overflowY = drag.current.overflow;
    drag.current = null;
  };

  return (
    <div className={styles.dock}>
      <div
        ref={railRef}
        className={styles.rail}
        style={{ height: railHeight }}
        role="navigation"
        aria-label="Jump to letter"
        onPointerDown={(e) => {
          if (!e.isPrimary) return;
          e.currentTarget.setPointerCapture(e.pointerId);
          // The list holds still while a finger is on the rail.
          drag.current = { lastY: e.clientY, overflow: scroller.style.overflowY };
          scroller.style.overflowY = 'hidden';
          pick(e.clientY, false);
        }}
        onPointerMove={(e) => drag.current && pick(e.clientY, true)}
        onPointerUp={release}
        onPointerCancel={release}
      >
        {/* A short rail shows every other letter at a readable size; a touch between two
            still picks its own letter. */}
        {letters
          .filter((_, i) => i % shownEvery === 0)
          .map((l) => (
            <span key={l} className={styles.letter}>
              {l}
            </span>
          ))}
      </div>
      {popup && (
        <div className={styles.popup} style={{ top: box.height / 2 - 56 }} role="status">
          {popup}
        </div>
      )}
    </div>
  );
}
