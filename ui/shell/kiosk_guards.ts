// Guards for a public touch screen, for the whole life of the UI: no context menu, no
// pinch or multi-finger gestures, and no mouse cursor left hanging over the screen.
export const CURSOR_HIDE_MS = 8000;
const HIDDEN_CLASS = 'vx-cursor-hidden';

export function installKioskGuards(win: Window = window): () => void {
  const doc = win.document;
  const cancel = (e: Event) => e.preventDefault();
  const multiTouch = (e: TouchEvent) => {
    if (e.touches.length > 1) e.preventDefault();
  };

  let timer: ReturnType<typeof setTimeout> | undefined;
  const hideLater = () => {
    doc.documentElement.classList.remove(HIDDEN_CLASS);
    clearTimeout(timer);
    timer = setTimeout(() => doc.documentElement.classList.add(HIDDEN_CLASS), CURSOR_HIDE_MS);
  };
  // Touch and pen neither show the cursor nor restart its timer.
  const onPointer = (e: PointerEvent) => {
    if (e.pointerType === 'mouse') hideLater();
  };

  const opts = { capture: true, passive: false } as const;
  win.addEventListener('contextmenu', cancel, opts);
  win.addEventListener('touchstart', multiTouch, opts);
  win.addEventListener('touchmove', multiTouch, opts);
  win.addEventListener('pointermove', onPointer, true);
  win.addEventListener('pointerdown', onPointer, true);
  win.addEventListener('keydown', hideLater, true);
  win.addEventListener('wheel', hideLater, { capture: true, passive: true });
  hideLater();

  return () => {
    clearTimeout(timer);
    doc.documentElement.classList.remove(HIDDEN_CLASS);
    win.removeEventListener('contextmenu', cancel, opts);
    win.removeEventListener('touchstart', multiTouch, opts);
    win.removeEventListener('touchmove', multiTouch, opts);
    win.removeEventListener('pointermove', onPointer, true);
    win.removeEventListener('pointerdown', onPointer, true);
    win.removeEventListener('keydown', hideLater, true);
    win.removeEventListener('wheel', hideLater, { capture: true });
  };
}
