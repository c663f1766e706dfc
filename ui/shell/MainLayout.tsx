import { useCallback, useEffect, useMemo, useReducer, useState, useSyncExternalStore } from 'react';
import { initialNav, navReducer, type NavCallbacks, type TopLevelView } from '../screen/navigation';
import { fallbackView, visibleTabs } from './screens';
import { useLoad } from '../screen/useLoad';
import { CreditBadge, CreditNotice } from '../credits/CreditBadge';
import { useFeatures } from '../foundation/settings/useFeatures';
import { loadAppVersion, BUILT_IN_VERSION } from '../foundation/version';
import type { MergedLibraryClient } from '../library/merged_library_client';
import { UpdateBanner } from '../updates/UpdateBanner';
import { ArtWarmupCard } from './ArtWarmupCard';
import { ScanTroubleBanner } from './ScanTroubleBanner';
import type { ArtWarmup } from './art_warmup';
import { OptionsDialog } from '../options/OptionsDialog';
import { LyricsPanel } from '../nowplaying/LyricsPanel';
import { NowPlayingBar } from '../nowplaying/NowPlayingBar';
import { QueuePanel } from '../queue/QueuePanel';
import { useGuestLink } from '../guest_link/useGuestLink';
import { Screensaver } from '../nowplaying/Screensaver';
import { TopBar } from './TopBar';
import { idleLimitMs, useIdle } from './useIdle';
import { ViewArea } from './ViewArea';
import styles from './MainLayout.module.css';

type Props = { client: MergedLibraryClient; warmup: ArtWarmup; onChangeSource: () => void };

export function MainLayout({ client, warmup, onChangeSource }: Props) {
  const features = useFeatures();
  const [nav, dispatch] = useReducer(navReducer, undefined, () => initialNav(performance.now()));
  const [screensaver, setScreensaver] = useState(false);
  const [optionsOpen, setOptionsOpen] = useState(false);
  const version = useLoad('app-version', () => loadAppVersion());

  const callbacks = useMemo<NavCallbacks>(
    () => ({
      onNavigate: (view) => dispatch({ type: 'navigate', view, now: performance.now() }),
      onOpenAlbum: (album) => dispatch({ type: 'open', detail: { view: 'album-detail', album }, now: performance.now() }),
      onOpenArtist: (artist) => dispatch({ type: 'open', detail: { view: 'artist-detail', artist }, now: performance.now() }),
      onOpenGenre: (genre) => dispatch({ type: 'open', detail: { view: 'genre-detail', genre }, now: performance.now() }),
      onOpenYear: (year) => dispatch({ type: 'open', detail: { view: 'year-detail', year }, now: performance.now() }),
      onBack: () => dispatch({ type: 'back', now: performance.now() }),
    }),
    [],
  );

  const tabs = useMemo(() => visibleTabs(features), [features]);

  useEffect(() => {
    const to = fallbackView(nav.view, features);
    if (to) callbacks.onNavigate(to as TopLevelView);
  }, [nav.view, features, callbacks]);

  useEffect(() => {
    warmup.begin(client);
  }, [warmup, client]);

  const showScreensaver = useCallback(() => setScreensaver(true), []);
  const closeScreensaver = useCallback(() => setScreensaver(false), []);
  useIdle(features.visualizer, idleLimitMs(features.visualizerIdleSec), screensaver, showScreensaver);
  const guestQueue = useGuestLink(client, features.phoneQueue);
  // One notice at a time over the catalogue: the first launch's album-art card goes first.
  const artCard = useSyncExternalStore(warmup.subscribe, warmup.getSnapshot).phase !== 'hidden';

  return (
    <div className={styles.layout} data-credit-badge={features.creditSystem || undefined}>
      <TopBar
        tabs={tabs}
        view={nav.view}
        version={version.data ?? BUILT_IN_VERSION}
        tabStyle={features.navTabStyle}
        optionsButton={features.optionsButton}
        onNavigate={callbacks.onNavigate}
        onOptions={() => setOptionsOpen(true)}
      />
      <QueuePanel guestQueue={guestQueue} />
      <ViewArea nav={nav} callbacks={callbacks} />
      {nav.lyricsOpen && <LyricsPanel onClose={() => dispatch({ type: 'lyrics', open: false })} />}
      <CreditNotice />
      <CreditBadge />
      <NowPlayingBar onOpenAlbum={callbacks.onOpenAlbum} lyricsOpen={nav.lyricsOpen} onLyrics={(open) => dispatch({ type: 'lyrics', open })} />
      <UpdateBanner held={artCard} />
      <ScanTroubleBanner />
      {screensaver && features.visualizer && <Screensaver onClose={closeScreensaver} />}
      <ArtWarmupCard warmup={warmup} />
      {optionsOpen && (
        <OptionsDialog onClose={() => setOptionsOpen(false)} onArtCacheCleared={() => warmup.restart()} onChangeSource={onChangeSource} />
      )}
    </div>
  );
}
