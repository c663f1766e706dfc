import { createContext, useContext, useSyncExternalStore, type ReactNode } from 'react';
import type { LibrarySession, SessionSnapshot } from './session';

const SessionContext = createContext<LibrarySession | null>(null);

export function SessionProvider({ session, children }: { session: LibrarySession; children: ReactNode }) {
  return <SessionContext.Provider value={session}>{children}</SessionContext.Provider>;
}

export function useLibrarySession(): LibrarySession {
  const session = useContext(SessionContext);
  if (!session) throw new Error('useLibrarySession needs a SessionProvider above it');
  return session;
}

/** The session as it stands, re-rendering on every change. */
export function useSessionState(): SessionSnapshot {
  const session = useLibrarySession();
  return useSyncExternalStore(session.subscribe, session.getSnapshot);
}

/** Grows each time the local library finished scanning; screens key their loads on it. */
export function useLibraryRevision(): number {
  const session = useLibrarySession();
  return useSyncExternalStore(session.subscribe, () => session.getSnapshot().revision);
}
