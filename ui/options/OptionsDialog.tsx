import { useEffect, useMemo, useRef, useState, type MouseEvent, type PointerEvent } from 'react';
import { GHOST_TAP_MS } from '../screen/navigation';
import { Button } from '../components/Button';
import { Card, CardGrid } from '../components/CardGrid';
import { Icon } from '../components/Icon';
import { useFeatures } from '../foundation/settings/useFeatures';
import { KeyboardScope } from '../input';
import { AppearanceGroup } from './AppearanceGroup';
import { FeaturesGroup, PlaybackGroup, VisualizerGroup } from './BasicGroups';
import { CreditsGroup } from './CreditsGroup';
import { listedGroups, settingsCount, type GroupId } from './groups';
import { LayoutGroup } from './LayoutGroup';
import { SystemGroup, systemRows } from './SystemGroup';
import styles from './OptionsDialog.module.css';

type Props = {
  onClose: () => void;
  /** The art cache was cleared; the album-art warm-up runs again. */
  onArtCacheCleared: () => void;
  /** Back to the sign-in screen, from the library. */
  onChangeSource?: () => void;
};

/** Every setting of the kiosk, over everything; each change is saved and applied at once. */
export function OptionsDialog({ onClose, onArtCacheCleared, onChangeSource }: Props) {
  const features = useFeatures();
  const [page, setPage] = useState<GroupId | null>(null);
  const rows = useMemo(() => systemRows(onChangeSource !== undefined), [onChangeSource]);
  const groups = listedGroups(features);
  const group = groups.find((g) => g.id === page) ?? null;
  const guardUntil = useRef(0);

  // A tap that opened the dialog or changed its page may be followed by a synthetic click.
  useEffect(() => {
    guardUntil.current = performance.now() + GHOST_TAP_MS;
  }, [page]);

  // The Credits group can be switched off from under its own page.
  useEffect(() => {
    if (page && !group) setPage(null);
  }, [page, group]);

  const pageRef = useRef(page);
  pageRef.current = page;
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      if (pageRef.current) setPage(null);
      else closeRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const swallowGhost = (e: PointerEvent | MouseEvent) => {
    if (performance.now() >= guardUntil.current) return;
    // A click made from the keyboard (detail 0) is never a ghost.
    if (e.type === 'click' && (e as MouseEvent).detail === 0) return;
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <div
      className={styles.dialog}
      role="dialog"
      aria-modal="true"
      aria-label="Options"
      onPointerUpCapture={swallowGhost}
      onClickCapture={swallowGhost}
    >
      <KeyboardScope>
        <div className={styles.inner}>
          {group ? (
            <>
              <header className={styles.header}>
                <Button round variant="ghost" aria-label="Back to all options" onClick={() => setPage(null)}>
                  <Icon name="back" />
                </Button>
                <div>
                  <p className={styles.kicker}>{group.title}</p>
                  <h2 className={styles.title}>{group.headline}</h2>
                  <p className={styles.count}>{settingsCount(group.count(rows))}</p>
                </div>
              </header>
              <div className={styles.rows}>
                {group.id === 'visualizer' && <VisualizerGroup features={features} />}
                {group.id === 'layout' && <LayoutGroup features={features} />}
                {group.id === 'playback' && <PlaybackGroup features={features} />}
                {group.id === 'features' && <FeaturesGroup features={features} />}
                {group.id === 'appearance' && <AppearanceGroup features={features} />}
                {group.id === 'credits' && <CreditsGroup features={features} />}
                {group.id === 'system' && <SystemGroup rows={rows} onArtCacheCleared={onArtCacheCleared} onChangeSource={onChangeSource} />}
              </div>
            </>
          ) : (
            <>
              <header className={styles.header}>
                <Button round variant="ghost" aria-label="Close options" onClick={onClose}>
                  <Icon name="back" />
                </Button>
                <div>
                  <p className={styles.kicker}>Settings</p>
                  <h2 className={styles.title}>Options</h2>
                  <p className={styles.lead}>Pick a group. Everything inside opens on its own screen.</p>
                </div>
              </header>
              <CardGrid min={260} height={112}>
                {groups.map((g) => (
                  <Card key={g.id} title={g.title} line={g.card} foot={settingsCount(g.count(rows))} onClick={() => setPage(g.id)} />
                ))}
              </CardGrid>
              <p className={styles.footnote}>Options stay saved on this device. Everything here also works from the sign-in screen.</p>
            </>
          )}
        </div>
      </KeyboardScope>
    </div>
  );
}
