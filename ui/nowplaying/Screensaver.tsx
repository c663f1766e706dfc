import { useEffect, useRef } from 'react';
import { CoverImage } from '../components/CoverImage';
import { useFeatures } from '../foundation/settings/useFeatures';
import { useLibrary } from '../library/LibraryProvider';
import type { Lyrics } from '../library/types';
import { useCurrentLyrics, usePlayerEngine, usePlayerState } from '../playback/PlayerProvider';
import { useCurrentLine } from './LyricsPanel';
import { openSpectrum, type Spectrum } from './spectrum';
import { drawBackground, isPlainWebKit, makeStyle, paletteFor, type Palette } from './visualizer';
import styles from './Screensaver.module.css';

const DEFAULT_ACCENT = '#2dd4bf';
const COLOUR_EVERY_MS = 150;
const LYRIC_LINES = 7;

/** The seven lines the screensaver shows: from three before the current synced line, else the first. */
export function lyricWindow(lyrics: Lyrics, line: number): { start: number; lines: Lyrics['lines'] } {
  const start = lyrics.synced && line >= 0 ? Math.max(0, line - 3) : 0;
  return { start, lines: lyrics.lines.slice(start, start + LYRIC_LINES) };
}

const accentNow = () => getComputedStyle(document.documentElement).getPropertyValue('--color-jade-400').trim() || DEFAULT_ACCENT;

/** Over everything while the kiosk is idle: the visualizer and what plays. Any touch, key or wheel closes it. */
export function Screensaver({ onClose }: { onClose: () => void }) {
  const current = usePlayerState((s) => s.current);
  const station = usePlayerState((s) => s.radio);
  const playing = usePlayerState((s) => s.isPlaying);
  const next = usePlayerState((s) => (s.currentIndex >= 0 ? (s.queue[s.currentIndex + 1] ?? null) : null));
  const engine = usePlayerEngine();
  const client = useLibrary();
  const features = useFeatures();
  const { lyrics } = useCurrentLyrics();
  const line = useCurrentLine(station ? null : lyrics);
  const canvas = useRef<HTMLCanvasElement>(null);
  const lyricsBox = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const close = () => onClose();
    window.addEventListener('keydown', close, { capture: true });
    window.addEventListener('wheel', close, { capture: true, passive: true });
    return () => {
      window.removeEventListener('keydown', close, { capture: true });
      window.removeEventListener('wheel', close, { capture: true });
    };
  }, [onClose]);

  // The drawing loop: everything it reads comes from refs and the engine, never from renders.
  const state = useRef({ playing, scrim: features.visualizerLyricsScrim });
  state.current = { playing, scrim: features.visualizerLyricsScrim };
  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext('2d');
    if (!el || !ctx) return;
    const webkit = isPlainWebKit(navigator.userAgent);
    const style = makeStyle(features.visualizerStyle, webkit);
    const audio = engine.getSnapshot().audioRef as unknown as HTMLMediaElement | null;
    let spectrum: Spectrum | null = features.visualizerFFT && audio instanceof HTMLMediaElement ? openSpectrum(audio) : null;
    let palette: Palette = paletteFor(accentNow());
    let paletteAt = 0;
    const started = performance.now();
    let frame = requestAnimationFrame(function draw(now) {
      const ratio = webkit ? 1 : window.devicePixelRatio || 1;
      const width = el.clientWidth;
      const height = el.clientHeight;
      if (el.width !== Math.round(width * ratio) || el.height !== Math.round(height * ratio)) {
        el.width = Math.round(width * ratio);
        el.height = Math.round(height * ratio);
      }
      if (now - paletteAt >= COLOUR_EVERY_MS) {
        palette = paletteFor(accentNow());
        paletteAt = now;
      }
      if (spectrum && !spectrum.live) spectrum = null;
      const hasData = spectrum?.sample() ?? false;
      const { duration } = engine.getSnapshot();
      const f = {
        t: now - started,
        width,
        height,
        progress: duration > 0 ? Math.min(1, engine.position() / duration) : 0,
        playing: state.current.playing,
        freq: hasData ? spectrum!.freq : null,
        wave: hasData ? spectrum!.wave : null,
      };
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      drawBackground(ctx, f, palette);
      style.draw(ctx, f, palette);
      const box = lyricsBox.current;
      if (state.current.scrim && box) {
        const r = box.getBoundingClientRect();
        const c = el.getBoundingClientRect();
        ctx.fillStyle = 'rgba(0, 0, 0, 0.45)';
        ctx.beginPath();
        ctx.roundRect(r.left - c.left, r.top - c.top, r.width, r.height, 18);
        ctx.fill();
      }
      frame = requestAnimationFrame(draw);
    });
    return () => {
      cancelAnimationFrame(frame);
      spectrum?.close();
    };
  }, [engine, features.visualizerStyle, features.visualizerFFT]);

  const heading = station ? 'Internet Radio' : playing ? 'Now Playing' : 'Paused';
  const title = station ? station.name : (current?.title ?? 'Nothing playing');
  const artist = station ? 'Internet Radio' : current?.artist;
  const album = station ? station.genre : current?.album;
  const cover = station ? null : current ? client.getCoverUrl(current.coverArt || current.albumId || current.id, 800) : null;
  const shown = features.visualizerLyrics && !station && lyrics && lyrics.lines.length > 0 ? lyricWindow(lyrics, line) : null;

  return (
    <div className={styles.saver} role="dialog" aria-label="Screensaver" onPointerDown={onClose}>
      <canvas ref={canvas} className={styles.canvas} aria-hidden="true" data-style={features.visualizerStyle} />
      <div className={styles.content}>
        <div className={styles.now}>
          {(current || station) && <CoverImage className={styles.cover} src={cover} alt="" icon={station ? 'radio' : 'music'} eager />}
          <div className={styles.text}>
            <p className={styles.heading}>{heading}</p>
            <h2 className={styles.title}>{title}</h2>
            {artist && <p className={styles.artist}>{artist}</p>}
            {album && <p className={styles.album}>{album}</p>}
            {next && !station && (
              <p className={styles.next}>
                Up next: {next.title} — {next.artist}
              </p>
            )}
          </div>
        </div>
        {shown && (
          <div ref={lyricsBox} className={styles.lyrics} aria-label="Lyrics">
            {shown.lines.map((l, i) => (
              <p key={shown.start + i} className={styles.lyric} aria-current={shown.start + i === line ? 'true' : undefined}>
                {l.text || '\u00a0'}
              </p>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
