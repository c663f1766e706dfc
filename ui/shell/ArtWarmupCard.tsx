import { useSyncExternalStore } from 'react';
import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import type { ArtWarmup } from './art_warmup';
import styles from './ArtWarmupCard.module.css';

export function ArtWarmupCard({ warmup }: { warmup: ArtWarmup }) {
  const view = useSyncExternalStore(warmup.subscribe, warmup.getSnapshot);
  if (view.phase === 'hidden') return null;
  const running = view.phase === 'running';

  let title: string;
  let body: string;
  if (view.phase === 'running') {
    title = `Caching album art… ${view.done}/${view.total}`;
    body = 'Saved on this device. Only done once.';
  } else if (view.phase === 'finished') {
    title = 'Album art ready';
    body = 'Covers are now served from local disk.';
  } else if (view.phase === 'failed') {
    title = 'Album art cache failed';
    body = view.error;
  } else {
    title = 'Preparing album art';
    body = 'The first launch is slower while covers are saved locally. Every launch after is instant.';
  }

  return (
    <section className={styles.card} role="status" aria-label="Album art">
      <div className={styles.top}>
        <span className={styles.icon}>
          <Icon name="image" />
        </span>
        <div className={styles.text}>
          <p className={styles.title}>{title}</p>
          <p className={[styles.body, view.phase === 'failed' && styles.error].filter(Boolean).join(' ')}>{body}</p>
        </div>
        <Button variant="ghost" round aria-label="Close" disabled={running} onClick={() => warmup.dismiss()}>
          <Icon name="close" />
        </Button>
      </div>
      {view.phase === 'running' && (
        <>
          <div className={styles.bar} role="progressbar" aria-valuemin={0} aria-valuemax={view.total} aria-valuenow={view.done}>
            <div className={styles.fill} style={{ width: `${view.total ? (view.done / view.total) * 100 : 0}%` }} />
          </div>
          <div className={styles.footer}>
            <span>Optimizing for offline-consistent load</span>
            <Button variant="ghost" onClick={() => warmup.cancel()}>
              Cancel
            </Button>
          </div>
        </>
      )}
      {view.phase === 'finished' && (
        <div className={styles.footer}>
          <span />
          <Button variant="primary" onClick={() => warmup.dismiss()}>
            Got it
          </Button>
        </div>
      )}
    </section>
  );
}
