import type { ReactNode } from 'react';
import { CreditsProvider } from '../credits/CreditsProvider';
import { PlayerProvider } from '../playback/PlayerProvider';
import type { AppServices } from './services';
import { SessionProvider } from '../session/SessionProvider';

/** The providers every screen sits under, in order, around the services made outside React. */
export function AppProviders({ services, children }: { services: AppServices; children: ReactNode }) {
  return (
    <CreditsProvider system={services.credits}>
      <PlayerProvider engine={services.engine}>
        <SessionProvider session={services.session}>{children}</SessionProvider>
      </PlayerProvider>
    </CreditsProvider>
  );
}
