import { createContext, useContext, useMemo, useSyncExternalStore, type ReactNode } from 'react';
import type { CreditSystem, CreditsSnapshot } from './credit_system';

export type CreditsContextValue = CreditsSnapshot &
  Pick<
    CreditSystem,
    'pulse' | 'spend' | 'recordSong' | 'resetBank' | 'showNotice' | 'checkCredit' | 'isCoinLocked'
  > & { system: CreditSystem };

const CreditsContext = createContext<CreditsContextValue | null>(null);

/**
 * Shares the one credit system with every screen. The composition root made and started
 * it before React rendered, so its pulse key is heard before any screen's key handling.
 */
export function CreditsProvider({ system, children }: { system: CreditSystem; children: ReactNode }) {
  const snapshot = useSyncExternalStore(system.subscribe, system.getSnapshot);
  const value = useMemo<CreditsContextValue>(() => {
    const { pulse, spend, recordSong, resetBank, showNotice, checkCredit, isCoinLocked } = system;
    return { ...snapshot, pulse, spend, recordSong, resetBank, showNotice, checkCredit, isCoinLocked, system };
  }, [snapshot, system]);
  return <CreditsContext.Provider value={value}>{children}</CreditsContext.Provider>;
}

export function useCredits(): CreditsContextValue {
  const value = useContext(CreditsContext);
  if (!value) throw new Error('useCredits needs a CreditsProvider above it');
  return value;
}
