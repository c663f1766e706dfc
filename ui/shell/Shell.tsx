import { useEffect } from 'react';
import { useSessionState } from '../session/SessionProvider';
import { ErrorBoundary } from '../foundation/ErrorBoundary';
import { useFeatures } from '../foundation/settings/useFeatures';
import { KeyboardHost } from '../input';
import { LibraryProvider } from '../library/LibraryProvider';
import { SignInScreen } from '../signin/SignInScreen';
import type { Startup } from '../session/startup';
import { BrandedPage } from '../components/BrandedPage';
import { Spinner } from '../components/Activity';
import type { ArtWarmup } from './art_warmup';
import { FirstScanScreen } from './FirstScanScreen';
import { MainLayout } from './MainLayout';
import { installMouseDragScroll } from './drag_scroll';
import { useFullscreen } from './useFullscreen';
import { useTheme } from './useTheme';

/** Chooses, on every render, between sign-in, the first scan and the main layout. */
export function Shell({ warmup, startup }: { warmup: ArtWarmup; startup: Startup }) {
  const features = useFeatures();
  const { merged, local, firstScan, starting } = useSessionState();
  useTheme(features);
  useFullscreen(features.startFullscreen);
  // Kiosk touchscreens that send mouse events scroll lists by a drag.
  useEffect(() => (features.startFullscreen ? installMouseDragScroll() : undefined), [features.startFullscreen]);

  let screen;
  if (!merged && starting)
    screen = (
      <BrandedPage>
        <Spinner size={44} label="Starting" />
      </BrandedPage>
    );
  else if (!merged)
    screen = <SignInScreen onSignedIn={(clients, to) => startup.signedIn(clients, to)} onArtCacheCleared={() => warmup.restart()} />;
  else if (firstScan && local) screen = <FirstScanScreen onChangeSource={() => void startup.changeSource()} />;
  else
    screen = (
      <LibraryProvider client={merged}>
        <MainLayout client={merged} warmup={warmup} onChangeSource={() => void startup.changeSource()} />
      </LibraryProvider>
    );
  return (
    <ErrorBoundary area="app">
      {screen}
      <KeyboardHost />
    </ErrorBoundary>
  );
}
