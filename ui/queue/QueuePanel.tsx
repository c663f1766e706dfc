import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { CoverImage } from '../components/CoverImage';
import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import { RowText } from '../components/RowText';
import { songKeyOf } from '../components/useSongSelection';
import { useFeatures } from '../foundation/settings/useFeatures';
import { useLibrary } from '../library/LibraryProvider';
import { usePlayerActions, usePlayerState } from '../playback/PlayerProvider';
import { autoScrollStep, DRAG_THRESHOLD_PX, draggedRows, dropIndex } from './queue_drag';
import { PhoneQueueDialog } from '../guest_link/PhoneQueueDialog';
import type { GuestQueueClient } from '../guest_link/guest_queue_client';
import { SavePlaylistDialog } from './SavePlaylistDialog';
import styles from './QueuePanel.module.css';

type Drag = {
  pressed: number;
  rows: number[];
  startY: number;
  startScroll: number;
  middles: number[];
  pointerY: number;
  moved: boolean;
  frame: number;
};

const songsText = (n: number) => `${n} song${n === 1 ? '' : 's'}`;

/** Beside the screens: the queue, to select, play, remove, reorder, clear and save. */
export function QueuePanel({ guestQueue }: { guestQueue: GuestQueueClient | null }) {
  const queue = usePlayerState((s) => s.queue);
  const currentIndex = usePlayerState((s) => s.currentIndex);
  const current = usePlayerState((s) => s.current);
  const playing = usePlayerState((s) => s.isPlaying);
  const { removeFromQueueMany, clearQueue, playFromIndex, moveQueueGroup } = usePlayerActions();
  const { savedPlaylists, phoneQueue } = useFeatures();
  const [phoneOpen, setPhoneOpen] = useState(false);
  const client = useLibrary();
  const [selected, setSelected] = useState<ReadonlySet<number>>(new Set());
  const [saving, setSaving] = useState(false);
  const [drop, setDrop] = useState<number | null>(null);
  const list = useRef<HTMLOListElement>(null);
  const drag = useRef<Drag | null>(null);
  const ignoreClick = useRef(false);

  // Positions name rows: any change of the queue makes a selection stale.
  useEffect(() => setSelected(new Set()), [queue]);

  const toggle = (i: number) => {
    if (ignoreClick.current) {
      ignoreClick.current = false;
      return;
    }
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(i)) next.delete(i);
      else next.add(i);
      return next;
    });
  };
  const act = (run: () => void) => {
    run();
    setSelected(new Set());
  };

  const rowAt = (i: number) => list.current?.children[i] as HTMLElement | undefined;
  const travel = (d: Drag) => d.pointerY - d.startY + ((list.current?.scrollTop ?? 0) - d.startScroll);
  const follow = (d: Drag) => {
    const el = rowAt(d.pressed);
    if (el) el.style.transform = d.moved ? `translateY(${travel(d)}px)` : '';
    const scrolled = (list.current?.scrollTop ?? 0) - d.startScroll;
    setDrop(d.moved ? dropIndex(d.middles.map((m) => m - scrolled), d.pointerY) : null);
  };
  const endDrag = () => {
    const d = drag.current;
    if (!d) return;
    cancelAnimationFrame(d.frame);
    const el = rowAt(d.pressed);
    if (el) el.style.transform = '';
    drag.current = null;
    setDrop(null);
  };

  const onHandleDown = (e: ReactPointerEvent<HTMLElement>, index: number) => {
    if (queue.length < 2 || !e.isPrimary || (e.pointerType === 'mouse' && e.button !== 0)) return;
    e.stopPropagation();
    e.currentTarget.setPointerCapture(e.pointerId);
    const rows = [...(list.current?.children ?? [])].map((r) => r.getBoundingClientRect());
    drag.current = {
      pressed: index,
      rows: draggedRows(selected, index),
      startY: e.clientY,
      startScroll: list.current?.scrollTop ?? 0,
      middles: rows.map((r) => r.top + r.height / 2),
      pointerY: e.clientY,
      moved: false,
      frame: 0,
    };
  };
  const onHandleMove = (e: ReactPointerEvent<HTMLElement>) => {
    const d = drag.current;
    if (!d) return;
    d.pointerY = e.clientY;
    if (!d.moved && Math.abs(travel(d)) > DRAG_THRESHOLD_PX) {
      d.moved = true;
      // Near an edge the list scrolls under the pointer, a frame at a time.
      d.frame = requestAnimationFrame(function scroll() {
        const box = list.current;
        if (!box || drag.current !== d) return;
        const r = box.getBoundingClientRect();
        const step = autoScrollStep(d.pointerY, r.top, r.bottom);
        const max = box.scrollHeight - box.clientHeight;
        if (step !== 0) {
          box.scrollTop = Math.max(0, Math.min(max, box.scrollTop + step));
          follow(d);
        }
        d.frame = requestAnimationFrame(scroll);
      });
    }
    follow(d);
  };
  const onHandleUp = () => {
    const d = drag.current;
    if (!d) return;
    const scrolled = (list.current?.scrollTop ?? 0) - d.startScroll;
    const target = dropIndex(d.middles.map((m) => m - scrolled), d.pointerY);
    endDrag();
    if (!d.moved) return; // a tap: the row's click toggles it
    ignoreClick.current = true;
    setTimeout(() => (ignoreClick.current = false), 0);
    moveQueueGroup(d.rows, target);
    setSelected(new Set());
  };

  const picked = [...selected].sort((a, b) => a - b);
  return (
    <aside className={styles.panel} aria-label="Queue">
      <header className={styles.header}>
        <h2 className={styles.title}>Playlist</h2>
        <div className={styles.tools}>
          {phoneQueue && (
            <Button variant="plain" round aria-label="Phone Queue" title="Phone Queue — guests scan the QR to add songs" onClick={() => setPhoneOpen(true)}>
              <Icon name="phone" size={22} />
            </Button>
          )}
          {savedPlaylists && (
            <Button variant="plain" round aria-label="Save playlist" title="Save playlist" disabled={queue.length === 0} onClick={() => setSaving(true)}>
              <Icon name="bookmark" size={22} />
            </Button>
          )}
          <Button variant="plain" round aria-label="Clear playlist" title="Clear playlist" disabled={queue.length === 0} onClick={() => act(clearQueue)}>
            <Icon name="trash" size={22} />
          </Button>
        </div>
      </header>

      {queue.length === 0 ? (
        <div className={styles.empty}>
          <p className={styles.emptyTitle}>Playlist is empty.</p>
          <p className={styles.hint}>Pick an album, search, or hit play to start the party.</p>
        </div>
      ) : (
        <>
          <div className={styles.actions}>
            {picked.length === 0 ? (
              <p className={styles.hint}>Select songs to play, reorder or remove</p>
            ) : (
              <>
                <button type="button" className={styles.action} onClick={() => act(() => playFromIndex(picked[0]))}>
                  Play
                </button>
                <button type="button" className={styles.action} title="Clear selection (keep songs)" onClick={() => setSelected(new Set())}>
                  Deselect
                </button>
                <button type="button" className={`${styles.action} ${styles.danger}`} onClick={() => act(() => removeFromQueueMany(picked))}>
                  Remove
                </button>
              </>
            )}
          </div>
          <ol ref={list} className={styles.list}>
            {queue.map((song, i) => (
              <li
                key={`${i}:${songKeyOf(song)}`}
                className={styles.row}
                aria-selected={selected.has(i)}
                aria-current={i === currentIndex ? 'true' : undefined}
                data-drop-before={drop === i || undefined}
                data-drop-after={drop === queue.length && i === queue.length - 1 ? true : undefined}
              >
                <button type="button" className={styles.rowMain} onClick={() => toggle(i)}>
                  <CoverImage className={styles.cover} src={client.getCoverUrl(song.coverArt || song.albumId || song.id, 80)} alt="" icon="music" eager={i < 12} />
                  <RowText title={song.title} sub={song.artist} current={i === currentIndex} />
                  {i === currentIndex && (
                    <span className={styles.playing} aria-label={playing ? 'Playing' : 'Paused'}>
                      {playing ? '▶' : '❚❚'}
                    </span>
                  )}
                </button>
                <span
                  className={styles.handle}
                  role="button"
                  aria-label="Drag to reorder"
                  title="Drag to reorder"
                  onPointerDown={(e) => onHandleDown(e, i)}
                  onPointerMove={onHandleMove}
                  onPointerUp={onHandleUp}
                  onPointerCancel={endDrag}
                  onClick={() => toggle(i)}
                >
                  ⋮⋮
                </span>
              </li>
            ))}
          </ol>
          <p className={styles.footer}>
            {songsText(queue.length)}
            {current ? ` · ${current.title} playing` : ''}
          </p>
        </>
      )}
      {saving && <SavePlaylistDialog onClose={() => setSaving(false)} />}
      {phoneOpen && <PhoneQueueDialog client={guestQueue} onClose={() => setPhoneOpen(false)} />}
    </aside>
  );
}
