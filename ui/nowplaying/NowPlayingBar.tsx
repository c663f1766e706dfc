import { useEffect, useRef, useState, type ChangeEvent, type PointerEvent as ReactPointerEvent } from 'react';
import { EqualizerBars } from '../components/Activity';
import { CoverImage } from '../components/CoverImage';
import { Icon } from '../components/Icon';
import { IconButton } from '../components/IconButton';
import { RowText } from '../components/RowText';
import { useCredits } from '../credits/CreditsProvider';
import { useFeatures } from '../foundation/settings/useFeatures';
import { useLibrary } from '../library/LibraryProvider';
import type { Album } from '../library/types';
import { useCurrentLyrics, usePlayerActions, usePlayerEngine, usePlayerState } from '../playback/PlayerProvider';
import { songKey } from '../playback/queue_rules';
import { pendingHolds, seekTarget, timeText, volumeIcon, type Pending } from './seek';
import styles from './NowPlayingBar.module.css';

type Props = {
  onOpenAlbum: (album: Album) => void;
  lyricsOpen: boolean;
  onLyrics: (open: boolean) => void;
};

const REPEAT_TITLES = { off: 'Repeat: off', all: 'Repeat: all songs', one: 'Repeat: this song' } as const;

/** At the bottom of every screen: what plays, and the controls for it. */
export function NowPlayingBar({ onOpenAlbum, lyricsOpen, onLyrics }: Props) {
  const current = usePlayerState((s) => s.current);
  const station = usePlayerState((s) => s.radio);
  const playing = usePlayerState((s) => s.isPlaying);
  const reconnecting = usePlayerState((s) => s.reconnecting);
  const radioError = usePlayerState((s) => s.radioError);
  const queued = usePlayerState((s) => s.queue.length);
  const repeat = usePlayerState((s) => s.repeat);
  const starred = usePlayerState((s) => (s.current ? s.favoriteIds.has(s.current.id) : false));
  const actions = usePlayerActions();
  const { coinLocked } = useCredits();
  const { autoDj } = useFeatures();
  const client = useLibrary();
  const lyrics = useCurrentLyrics();
  const hasLyrics = (lyrics.lyrics?.lines.length ?? 0) > 0;

  const title = station ? station.name : (current?.title ?? 'Nothing playing');
  const subtitle = reconnecting
    ? 'Reconnecting…'
    : station
      ? (radioError ?? 'Internet Radio · tap to stop')
      : current
        ? current.artist
        : 'Hit play to start the party';
  const cover = station ? null : current ? client.getCoverUrl(current.coverArt || current.albumId || current.id, 160) : null;
  const openCurrent = () => {
    if (station) actions.stopRadio();
    else if (current?.albumId) onOpenAlbum({ id: current.albumId, name: current.album ?? '', artist: current.artist, coverArt: current.coverArt, source: current.source });
  };
  const playTitle = station ? 'Stop radio' : current ? (playing ? 'Pause' : 'Play') : 'Start the party';
  const onPlay = () => (station ? actions.stopRadio() : current ? actions.togglePlay() : actions.startParty());

  return (
    <footer className={styles.bar} aria-label="Now playing">
      <button
        type="button"
        className={styles.now}
        onClick={openCurrent}
        disabled={!station && !current?.albumId}
        title={reconnecting ? 'Network stalled. Reconnecting' : undefined}
      >
        <CoverImage className={styles.cover} src={cover} alt="" icon={station ? 'radio' : 'music'} eager />
        <RowText className={styles.titles} title={title} sub={subtitle} />
        {playing && <EqualizerBars />}
      </button>

      <div className={styles.middle}>
        <div className={styles.transport}>
          <IconButton aria-label="Previous" title={coinLocked ? 'Locked in coin-op mode' : 'Previous'} disabled={queued === 0} onClick={actions.prev}>
            <Icon name="prev" />
          </IconButton>
          <IconButton className={styles.play} aria-label={playTitle} title={playTitle} onClick={onPlay}>
            <Icon name={station ? 'stop' : current && playing ? 'pause' : 'play'} size={28} />
          </IconButton>
          <IconButton aria-label="Next" title="Next" disabled={queued === 0} onClick={actions.next}>
            <Icon name="next" />
          </IconButton>
        </div>
        {!station && <SeekRow coinLocked={coinLocked} />}
      </div>

      <div className={styles.side}>
        <IconButton
          aria-label="Repeat"
          aria-pressed={repeat !== 'off'}
          data-mode={repeat}
          title={coinLocked && repeat !== 'off' ? `${REPEAT_TITLES[repeat]} (each repeat is a paid play)` : REPEAT_TITLES[repeat]}
          onClick={actions.cycleRepeat}
        >
          <Icon name={repeat === 'one' ? 'repeatOne' : 'repeat'} />
        </IconButton>
        <IconButton
          aria-label="Lyrics"
          title="Lyrics"
          aria-pressed={lyricsOpen}
          disabled={!current || (!hasLyrics && !lyricsOpen)}
          onClick={() => onLyrics(!lyricsOpen)}
        >
          <Icon name="lyrics" />
        </IconButton>
        {autoDj && (
          <IconButton
            className={styles.star}
            aria-label="Favorite"
            title="Favorite"
            aria-pressed={starred}
            disabled={!current || !!station}
            onClick={() => current && void actions.toggleStarSong(current)}
          >
            <Icon name="favorites" />
          </IconButton>
        )}
        <VolumeControls />
      </div>
    </footer>
  );
}

/** The seek slider; its position moves every frame without rendering anything. */
function SeekRow({ coinLocked }: { coinLocked: boolean }) {
  const engine = usePlayerEngine();
  const current = usePlayerState((s) => s.current);
  const playing = usePlayerState((s) => s.isPlaying);
  const elementLength = usePlayerState((s) => s.duration);
  const { seek } = usePlayerActions();
  const length = elementLength > 0 ? elementLength : (current?.duration ?? 0);
  const live = !!current && length > 0 && !coinLocked;
  const key = current ? songKey(current) : null;

  const slider = useRef<HTMLInputElement>(null);
  const elapsed = useRef<HTMLSpanElement>(null);
  const drag = useRef<{ key: string; target: number } | null>(null);
  const pending = useRef<Pending | null>(null);
  const ignoreChange = useRef(false);

  const show = (seconds: number) => {
    const value = Math.min(Math.max(0, seconds), length || 0);
    if (slider.current) slider.current.value = String(value);
    if (elapsed.current) elapsed.current.textContent = timeText(value);
  };

  // A drag belongs to its song: a change of song (or a station) drops it.
  useEffect(() => {
    drag.current = null;
    pending.current = null;
  }, [key]);

  useEffect(() => {
    show(engine.position());
    if (!playing) return;
    let frame = requestAnimationFrame(function tick() {
      const position = engine.position();
      if (!drag.current && !pendingHolds(pending.current, position, performance.now())) {
        pending.current = null;
        show(position);
      }
      frame = requestAnimationFrame(tick);
    });
    return () => cancelAnimationFrame(frame);
    // `show` reads the length, which is among these.
  }, [engine, playing, length, key]);

  const targetAt = (e: ReactPointerEvent<HTMLInputElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    return seekTarget(e.clientX, box.left, box.width, length);
  };
  const onPointerDown = (e: ReactPointerEvent<HTMLInputElement>) => {
    if (!live || !key || !e.isPrimary || (e.pointerType === 'mouse' && e.button !== 0)) return;
    e.preventDefault();
    e.currentTarget.setPointerCapture(e.pointerId);
    e.currentTarget.focus({ preventScroll: true });
    drag.current = { key, target: targetAt(e) };
    show(drag.current.target);
  };
  const onPointerMove = (e: ReactPointerEvent<HTMLInputElement>) => {
    if (!drag.current) return;
    drag.current.target = targetAt(e);
    show(drag.current.target);
  };
  const onPointerUp = () => {
    const d = drag.current;
    drag.current = null;
    if (!d || d.key !== key) return;
    ignoreChange.current = true;
    pending.current = { target: d.target, since: performance.now() };
    seek(d.target);
  };
  const onPointerCancel = () => {
    drag.current = null;
    show(engine.position());
  };
  // Keys (arrows, Home, End, Page Up and Down) seek at once.
  const onChange = (e: ChangeEvent<HTMLInputElement>) => {
    if (ignoreChange.current) {
      ignoreChange.current = false;
      return;
    }
    if (!live || drag.current) return;
    const to = Number(e.currentTarget.value);
    pending.current = { target: to, since: performance.now() };
    show(to);
    seek(to);
  };

  const title = coinLocked ? 'Seek locked in coin-op mode' : current && length <= 0 ? 'Seek (waiting for the track length)' : 'Seek';
  return (
    <div className={styles.seek}>
      <span ref={elapsed} className={styles.time}>
        0:00
      </span>
      <input
        ref={slider}
        type="range"
        className={styles.slider}
        aria-label="Seek"
        title={title}
        min={0}
        max={length || 1}
        step={0.1}
        defaultValue={0}
        disabled={!live}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerCancel}
        onChange={onChange}
      />
      <span className={styles.time}>{timeText(length)}</span>
    </div>
  );
}

/** Mute and volume; a drag is heard at once and kept only when it ends. */
function VolumeControls() {
  const volume = usePlayerState((s) => s.volume);
  const muted = usePlayerState((s) => s.muted);
  const audio = usePlayerState((s) => s.audioRef);
  const { setVolume, toggleMute } = usePlayerActions();
  const dragging = useRef(false);
  const [dragged, setDragged] = useState<number | null>(null);
  const shown = dragged ?? volume;

  const onChange = (e: ChangeEvent<HTMLInputElement>) => {
    const v = Number(e.currentTarget.value);
    if (!dragging.current) return setVolume(v);
    setDragged(v);
    if (audio) audio.volume = v;
  };
  const end = (commit: boolean) => {
    if (!dragging.current) return;
    dragging.current = false;
    if (commit && dragged !== null) setVolume(dragged);
    else if (audio) audio.volume = volume;
    setDragged(null);
  };
  return (
    <div className={styles.volume}>
      <IconButton aria-label={muted ? 'Unmute' : 'Mute'} title={muted ? 'Unmute' : 'Mute'} onClick={toggleMute}>
        <Icon name={volumeIcon(shown, muted)} />
      </IconButton>
      <input
        type="range"
        className={styles.slider}
        aria-label="Volume"
        min={0}
        max={1}
        step={0.01}
        value={shown}
        onPointerDown={(e) => {
          if (e.isPrimary) dragging.current = true;
        }}
        onPointerUp={() => end(true)}
        onPointerCancel={() => end(false)}
        onChange={onChange}
      />
    </div>
  );
}
