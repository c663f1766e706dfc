import { createContext, useContext } from 'react';

// Visited views stay mounted while hidden; a screen that must reload each time it is shown
// watches this. Outside any view (tests, overlays) it reads as active.
export const ViewActiveContext = createContext(true);

export function useViewActive(): boolean {
  return useContext(ViewActiveContext);
}

// The element a view scrolls in: long lists virtualise against it and letter rails move it.
export const ViewScrollContext = createContext<HTMLElement | null>(null);

export function useViewScroller(): HTMLElement | null {
  return useContext(ViewScrollContext);
}
