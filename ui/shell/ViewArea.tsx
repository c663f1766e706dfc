import { Suspense, useState, type ReactNode } from 'react';
import { type NavCallbacks, type NavState, type ViewId } from '../screen/navigation';
import { screenOf } from './screens';
import { ViewActiveContext, ViewScrollContext } from '../screen/useViewActive';
import { ErrorBoundary } from '../foundation/ErrorBoundary';
import styles from './MainLayout.module.css';

const DETAIL_CONTENT: Record<string, keyof NavState> = {
  'album-detail': 'album',
  'artist-detail': 'artist',
  'genre-detail': 'genre',
  'year-detail': 'year',
};

/**
 * Every visited view stays mounted and keeps its state (scroll, loaded data) while
 * hidden; detail views exist while their content is set.
 */
export function ViewArea({ nav, callbacks }: { nav: NavState; callbacks: NavCallbacks }) {
  const details = (Object.keys(DETAIL_CONTENT) as ViewId[]).filter((v) => nav[DETAIL_CONTENT[v]] !== null);
  const views: ViewId[] = [...nav.mounted, ...details];
  if (!views.includes(nav.view)) views.push(nav.view);

  return (
    <main className={styles.views}>
      {views.map((id) => {
        const entry = screenOf(id);
        const Screen = entry.component;
        const active = id === nav.view;
        return (
          <ViewSection key={id} id={id} title={entry.title} active={active}>
            <ViewActiveContext.Provider value={active}>
              <ErrorBoundary area={id}>
                <Suspense fallback={null}>
                  <Screen
                    {...callbacks}
                    title={entry.title}
                    album={nav.album}
                    artist={nav.artist}
                    genre={nav.genre}
                    year={nav.year}
                    searchReset={nav.searchReset}
                  />
                </Suspense>
              </ErrorBoundary>
            </ViewActiveContext.Provider>
          </ViewSection>
        );
      })}
    </main>
  );
}


/** One view's own scrolling box, handed to what is inside it. */
function ViewSection({ id, title, active, children }: { id: ViewId; title: string; active: boolean; children: ReactNode }) {
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  return (
    <section ref={setScroller} className={styles.view} hidden={!active} aria-label={title} data-view={id}>
      <ViewScrollContext.Provider value={scroller}>{children}</ViewScrollContext.Provider>
    </section>
  );
}
