import { createContext, useContext } from 'react';

// Visited views stay mounted while hidden; a screen that must reload each time it is shown
// watches this. Outside any view (tests, overlays) it reads as active.
export const ViewActiveContext = createContext(true);

export function useViewActive(): boolean {
  return useContext(ViewActiveContext);
}
