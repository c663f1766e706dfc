import { useEffect, useRef, useState } from 'react';
import { useViewScroller } from '../screen/useViewActive';
import { Icon, type IconName } from './Icon';
import styles from './CoverImage.module.css';

type Props = {
  src: string | null;
  alt: string;
  /** The first covers on a screen load at once; the rest when they near the screen. */
  eager?: boolean;
  icon?: IconName;
  round?: boolean;
  className?: string;
};

/**
 * How long a lazy cover must stay on or near the screen before it loads: a fling passes rows
 * by faster than this, so it neither fetches nor decodes covers nobody saw.
 */
export const COVER_SETTLE_MS = 120;
/** How far beyond the visible part of its scrolling view a cover counts as near. */
const NEAR_MARGIN = '400px 0px';

type Watch = { onSettle: () => void; timer: ReturnType<typeof setTimeout> | undefined };
const watchers = new Map<Element | null, { observer: IntersectionObserver; watches: Map<Element, Watch> }>();

/**
 * Calls `onSettle` once `el` has stayed near the screen for the settle time. One observer per
 * scrolling view watches every cover in it, and covers that come near together settle in
 * one task, so a page of results is one render rather than one per cover, and covers far
 * down a long page are never created until someone scrolls there.
 */
function settleWhenNear(el: Element, root: Element | null, onSettle: () => void): () => void {
  if (typeof IntersectionObserver === 'undefined') {
    const timer = setTimeout(onSettle, COVER_SETTLE_MS);
    return () => clearTimeout(timer);
  }
  let watcher = watchers.get(root);
  if (!watcher) {
    const watches = new Map<Element, Watch>();
    const observer = new IntersectionObserver(
      (records) => {
        const arriving: Watch[] = [];
        for (const r of records) {
          const w = watches.get(r.target);
          if (!w) continue;
          if (!r.isIntersecting) w.timer = undefined;
          else if (w.timer === undefined) arriving.push(w);
        }
        if (arriving.length === 0) return;
        const timer = setTimeout(() => {
          for (const w of arriving) if (w.timer === timer) w.onSettle();
        }, COVER_SETTLE_MS);
        for (const w of arriving) w.timer = timer;
      },
      { root, rootMargin: NEAR_MARGIN },
    );
    watcher = { observer, watches };
    watchers.set(root, watcher);
  }
  const { observer, watches } = watcher;
  const watch: Watch = { onSettle, timer: undefined };
  watches.set(el, watch);
  observer.observe(el);
  return () => {
    watch.timer = undefined;
    observer.unobserve(el);
    watches.delete(el);
    // A view that went away takes its observer with it.
    if (watches.size === 0) {
      observer.disconnect();
      watchers.delete(root);
    }
  };
}

/** A square cover that keeps its place while loading and shows an icon when there is none. */
export function CoverImage({ src, alt, eager = false, icon = 'albums', round = false, className }: Props) {
  const [failed, setFailed] = useState<string | null>(null);
  const [settled, setSettled] = useState(eager);
  const box = useRef<HTMLDivElement>(null);
  const scroller = useViewScroller();
  useEffect(() => {
    if (settled || !box.current) return;
    return settleWhenNear(box.current, scroller, () => setSettled(true));
  }, [settled, scroller]);
  const classes = [styles.cover, round && styles.round, className].filter(Boolean).join(' ');
  return (
    <div ref={box} className={classes}>
      {src && !settled ? null : src && failed !== src ? (
        <img
          src={src}
          alt={alt}
          loading={eager ? 'eager' : 'lazy'}
          fetchPriority={eager ? 'high' : 'auto'}
          decoding="async"
          draggable={false}
          onError={() => setFailed(src)}
        />
      ) : (
        <span className={styles.fallback} role="img" aria-label={alt}>
          <Icon name={icon} size={40} />
        </span>
      )}
    </div>
  );
}
