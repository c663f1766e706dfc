import { useEffect, useRef, useState, type PointerEvent } from 'react';
import type { TopLevelView, ViewId } from '../screen/navigation';
import type { ScreenEntry } from './screens';
import { Icon } from '../components/Icon';
import { IconButton } from '../components/IconButton';
import type { Features } from '../foundation/settings';
import wordmark from '../../guest/logo-wordmark.png';
import styles from './TopBar.module.css';

/** A swipe across the bar moves it sideways; only a press that stayed put is a tap. */
export const TAP_TOLERANCE_PX = 12;

/**
 * Holding the logo this long opens Options even with the gear hidden: the staff's way in
 * once the kiosk signs in by itself and the sign-in screen no longer shows.
 */
export const STAFF_HOLD_MS = 3000;

type Props = {
  tabs: ScreenEntry[];
  view: ViewId;
  version: string;
  tabStyle: Features['navTabStyle'];
  optionsButton: boolean;
  onNavigate: (view: TopLevelView) => void;
  onOptions: () => void;
};

export function TopBar({ tabs, view, version, tabStyle, optionsButton, onNavigate, onOptions }: Props) {
  const down = useRef<{ x: number; y: number; id: number } | null>(null);
  const hold = useRef<{ timer?: ReturnType<typeof setTimeout>; opened: boolean }>({ opened: false });
  const startHold = () => {
    clearTimeout(hold.current.timer);
    hold.current.opened = false;
    hold.current.timer = setTimeout(() => {
      hold.current.opened = true;
      onOptions();
    }, STAFF_HOLD_MS);
  };
  const endHold = () => clearTimeout(hold.current.timer);

  const more = useMoreTabs(tabs.length);

  const onPointerDown = (e: PointerEvent) => {
    down.current = { x: e.clientX, y: e.clientY, id: e.pointerId };
  };
  const tapOn = (target: TopLevelView) => (e: PointerEvent) => {
    const start = down.current;
    down.current = null;
    if (!start || start.id !== e.pointerId) return;
    if (Math.abs(e.clientX - start.x) > TAP_TOLERANCE_PX || Math.abs(e.clientY - start.y) > TAP_TOLERANCE_PX) return;
    onNavigate(target);
  };

  return (
    <header className={styles.bar}>
      <button
        type="button"
        className={styles.brand}
        aria-label="Home"
        onPointerDown={startHold}
        onPointerUp={endHold}
        onPointerLeave={endHold}
        onPointerCancel={endHold}
        onClick={() => {
          // The release of a hold that opened Options is not also a tap.
          if (hold.current.opened) hold.current.opened = false;
          else onNavigate('home');
        }}
      >
        <img className={styles.logo} src={wordmark} alt="Vellumox" />
        <span className={styles.version} aria-label="version">
          {version}
        </span>
      </button>
      {more.before && (
        <IconButton variant="raised" className={styles.more} aria-label="Earlier tabs" onClick={() => more.scroll(-1)}>
          <Icon name="back" />
        </IconButton>
      )}
      <nav ref={more.ref} className={styles.tabs} data-more={more.hidden || undefined} aria-label="Library" onPointerDown={onPointerDown}>
        {tabs.map((tab) => (
          <button
            key={tab.id}
            type="button"
            className={`${styles.tab} ${styles[tabStyle]}`}
            aria-current={view === tab.id ? 'page' : undefined}
            title={tab.title}
            onPointerUp={tapOn(tab.id as TopLevelView)}
            // Keyboards press tabs with Enter or Space; pointers go through the tap check.
            onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), onNavigate(tab.id as TopLevelView))}
          >
            <Icon name={tab.icon} size={22} />
            <span className={styles.label}>{tab.title}</span>
          </button>
        ))}
      </nav>
      {more.hidden && (
        <IconButton variant="raised" className={styles.more} aria-label="More tabs" onClick={() => more.scroll(1)}>
          <Icon name="back" className={styles.mirrored} />
        </IconButton>
      )}
      <button
        type="button"
        className={styles.search}
        aria-current={view === 'search' ? 'page' : undefined}
        onClick={() => onNavigate('search')}
      >
        <Icon name="search" size={22} />
        <span className={styles.label}>Search</span>
      </button>
      {optionsButton && (
        <IconButton variant="raised" aria-label="Options" title="Options" onClick={onOptions}>
          <Icon name="options" />
        </IconButton>
      )}
    </header>
  );
}

/** Whether tabs lie past the bar's right (or left) edge, and a way to bring them in. */
function useMoreTabs(count: number) {
  const ref = useRef<HTMLElement>(null);
  const [hidden, setHidden] = useState(false);
  const [before, setBefore] = useState(false);
  useEffect(() => {
    const nav = ref.current;
    if (!nav) return;
    const update = () => {
      setHidden(nav.scrollLeft + nav.clientWidth < nav.scrollWidth - 1);
      setBefore(nav.scrollLeft > 1);
    };
    update();
    const observer = new ResizeObserver(update);
    observer.observe(nav);
    nav.addEventListener('scroll', update, { passive: true });
    return () => {
      observer.disconnect();
      nav.removeEventListener('scroll', update);
    };
  }, [count]);
  const scroll = (direction: 1 | -1) => {
    const nav = ref.current;
    nav?.scrollBy({ left: direction * nav.clientWidth * 0.7, behavior: 'smooth' });
  };
  return { ref, hidden, before, scroll };
}
