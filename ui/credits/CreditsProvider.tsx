import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import { CreditSystem, type CreditsSnapshot } from './credit_system';

export type CreditsContextValue = CreditsSnapshot &
  Pick<
    CreditSystem,
    'pulse' | 'spend' | 'recordSong' | 'resetBank' | 'showNotice' | 'checkCredit' | 'isCoinLocked'
  > & { system: CreditSystem };

const CreditsContext = createContext<CreditsContextValue | null>(null);

/** Shares one credit system with every screen; the player may be handed `system` directly. */
export function CreditsProvider({ system: given, children }: { system?: CreditSystem; children: ReactNode }) {
  const [system] = useState(() => given ?? new CreditSystem());
  const snapshot = useSyncExternalStore(system.subscribe, system.getSnapshot);

  useEffect(() => system.start(window), [system]);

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
