import { useEffect, useRef, useState } from 'react';
import { Spinner } from '../components/Activity';
import { Button } from '../components/Button';
import { CoverImage } from '../components/CoverImage';
import { Icon } from '../components/Icon';
import { useLibrary } from '../library/LibraryProvider';
import type { Lyrics } from '../library/types';
import { useCurrentLyrics, usePlayerEngine, usePlayerState } from '../playback/PlayerProvider';
import { currentLine } from './seek';
import styles from './LyricsPanel.module.css';

/** The synced line at the playing position, followed every frame but rendered only on a change. */
export function useCurrentLine(lyrics: Lyrics | null): number {
  const engine = usePlayerEngine();
  const [line, setLine] = useState(-1);
  useEffect(() => {
    if (!lyrics?.synced) {
      setLine(-1);
      return;
    }
    let frame = requestAnimationFrame(function tick() {
      setLine(currentLine(lyrics.lines, engine.position()));
      frame = requestAnimationFrame(tick);
    });
    return () => cancelAnimationFrame(frame);
  }, [engine, lyrics]);
  return line;
}

/** Over the screens while open: the current song's lyrics, following the song when synced. */
export function LyricsPanel({ onClose }: { onClose: () => void }) {
  const current = usePlayerState((s) => s.current);
  const { loading, lyrics } = useCurrentLyrics();
  const client = useLibrary();
  const line = useCurrentLine(lyrics);
  const list = useRef<HTMLOListElement>(null);

  useEffect(() => {
    if (line < 0) return;
    list.current?.children[line]?.scrollIntoView({ block: 'center', behavior: 'smooth' });
  }, [line]);

  let body;
  if (!current) body = <p className={styles.message}>Nothing playing.</p>;
  else if (loading) body = <Spinner size={40} label="Loading lyrics" className={styles.spinner} />;
  else if (lyrics && lyrics.lines.length > 0) {
    body = (
      <ol ref={list} className={styles.lines}>
        {lyrics.lines.map((l, i) => (
          <li key={i} className={styles.line} aria-current={i === line ? 'true' : undefined}>
            {l.text || '\u00a0'}
          </li>
        ))}
      </ol>
    );
  } else {
    body = (
      <div className={styles.none}>
        <CoverImage className={styles.cover} src={client.getCoverUrl(current.coverArt || current.albumId || current.id, 800)} alt="" eager />
        <p className={styles.message}>No lyrics available for this song.</p>
      </div>
    );
  }

  return (
    <section className={styles.panel} aria-label="Lyrics">
      <header className={styles.header}>
        <div className={styles.heading}>
          <h2 className={styles.title}>{current?.title ?? 'Lyrics'}</h2>
          {current?.artist && <p className={styles.artist}>{current.artist}</p>}
        </div>
        <Button round className={styles.close} aria-label="Close lyrics" onClick={onClose}>
          <Icon name="close" />
        </Button>
      </header>
      <div className={styles.body}>{body}</div>
    </section>
  );
}
