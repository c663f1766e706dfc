import { createContext, useContext, type ReactNode } from 'react';
import type { MergedLibraryClient } from './merged_library_client';

const LibraryContext = createContext<MergedLibraryClient | null>(null);

/** Hands every screen and the player the one client the shell built after sign-in. */
export function LibraryProvider({ client, children }: { client: MergedLibraryClient; children: ReactNode }) {
  return <LibraryContext.Provider value={client}>{children}</LibraryContext.Provider>;
}

export function useLibrary(): MergedLibraryClient {
  const client = useContext(LibraryContext);
  if (!client) throw new Error('useLibrary needs a LibraryProvider above it');
  return client;
}
