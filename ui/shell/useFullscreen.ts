import { useEffect } from 'react';
import { hasBridge, invokeOr } from '../foundation/bridge';

const setFullscreen = (enabled: boolean) => void invokeOr('set_fullscreen', { enabled }, () => null);

/** A modal dialog takes Escape for itself. */
const modalOpen = () => document.querySelector('[aria-modal="true"]') !== null;

/** Asks the host for full screen at start and on each change; Escape leaves it, F11 returns. */
export function useFullscreen(startFullscreen: boolean): void {
  useEffect(() => {
    if (hasBridge()) setFullscreen(startFullscreen);
  }, [startFullscreen]);

  useEffect(() => {
    if (!hasBridge()) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'F11') {
        e.preventDefault();
        setFullscreen(true);
      } else if (e.key === 'Escape' && !modalOpen()) {
        setFullscreen(false);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
