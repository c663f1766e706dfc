// Kiosk touchscreens on X11 often send mouse events instead of touch events: a finger drag
// then arrives as a mouse drag, which a browser never turns into scrolling. Here a mouse
// drag scrolls the box under it and glides on after release, as a finger would; a press
// that did not move stays a tap.

/** Movement below this is still a tap. */
export const DRAG_START_PX = 10;
/** Speed kept per millisecond of glide; the glide ends below MIN_SPEED (px/ms). */
const FRICTION_PER_MS = 0.995;
const MIN_SPEED = 0.02;

type Axis = 'x' | 'y';

function scrollsOn(el: Element, axis: Axis): boolean {
  const s = getComputedStyle(el);
  const overflow = axis === 'y' ? s.overflowY : s.overflowX;
  if (!/auto|scroll/.test(overflow)) return false;
  return axis === 'y' ? el.scrollHeight > el.clientHeight + 1 : el.scrollWidth > el.clientWidth + 1;
}

/** The nearest box that scrolls, unless a control on the way handles drags itself. */
function scrollerFor(target: Element): { box: Element; axis: Axis } | null {
  if (target.closest('input, textarea, select, [contenteditable="true"], [role="textbox"], [role="slider"]')) return null;
  for (let el: Element | null = target; el && el !== document.documentElement; el = el.parentElement) {
    // Rails, drag handles and the keyboard say so with touch-action: none.
    if (getComputedStyle(el).touchAction === 'none') return null;
    if (scrollsOn(el, 'y')) return { box: el, axis: 'y' };
    if (scrollsOn(el, 'x')) return { box: el, axis: 'x' };
  }
  return null;
}

export function installMouseDragScroll(win: Window = window): () => void {
  let press: { id: number; box: Element; axis: Axis; last: number; at: number; moved: number; dragging: boolean; speed: number } | null = null;
  let glide = 0;
  let swallowClick = false;

  const stopGlide = () => {
    cancelAnimationFrame(glide);
    glide = 0;
  };
  const scrollBy = (box: Element, axis: Axis, by: number) => {
    if (axis === 'y') box.scrollTop += by;
    else box.scrollLeft += by;
  };

  const onDown = (e: PointerEvent) => {
    stopGlide();
    press = null;
    if (e.pointerType !== 'mouse' || e.button !== 0 || !(e.target instanceof Element)) return;
    const found = scrollerFor(e.target);
    if (!found) return;
    const pos = found.axis === 'y' ? e.clientY : e.clientX;
    press = { id: e.pointerId, ...found, last: pos, at: e.timeStamp, moved: 0, dragging: false, speed: 0 };
  };

  const onMove = (e: PointerEvent) => {
    if (!press || e.pointerId !== press.id) return;
    if ((e.buttons & 1) === 0) {
      press = null;
      return;
    }
    const pos = press.axis === 'y' ? e.clientY : e.clientX;
    const delta = pos - press.last;
    press.moved += Math.abs(delta);
    if (!press.dragging && press.moved < DRAG_START_PX) return;
    press.dragging = true;
    const dt = Math.max(1, e.timeStamp - press.at);
    press.speed = 0.8 * (-delta / dt) + 0.2 * press.speed;
    scrollBy(press.box, press.axis, -delta);
    press.last = pos;
    press.at = e.timeStamp;
    e.preventDefault();
  };

  const onUp = (e: PointerEvent) => {
    if (!press || e.pointerId !== press.id) return;
    const { box, axis, dragging } = press;
    let speed = e.timeStamp - press.at > 100 ? 0 : press.speed;
    press = null;
    if (!dragging) return;
    // The click that ends a drag is not a tap on what lies under the pointer.
    swallowClick = true;
    setTimeout(() => (swallowClick = false), 0);
    let then = performance.now();
    const step = (now: number) => {
      const dt = now - then;
      then = now;
      speed *= Math.pow(FRICTION_PER_MS, dt);
      if (Math.abs(speed) < MIN_SPEED) return stopGlide();
      scrollBy(box, axis, speed * dt);
      glide = requestAnimationFrame(step);
    };
    glide = requestAnimationFrame(step);
  };

  const onClick = (e: MouseEvent) => {
    if (!swallowClick) return;
    swallowClick = false;
    e.preventDefault();
    e.stopPropagation();
  };
  const onDragStart = (e: DragEvent) => e.preventDefault();

  win.addEventListener('pointerdown', onDown, true);
  win.addEventListener('pointermove', onMove, { capture: true, passive: false });
  win.addEventListener('pointerup', onUp, true);
  win.addEventListener('pointercancel', onUp, true);
  win.addEventListener('click', onClick, true);
  // A dragged cover image would otherwise start the browser's own drag and drop.
  win.addEventListener('dragstart', onDragStart, true);
  return () => {
    stopGlide();
    win.removeEventListener('pointerdown', onDown, true);
    win.removeEventListener('pointermove', onMove, { capture: true } as EventListenerOptions);
    win.removeEventListener('pointerup', onUp, true);
    win.removeEventListener('pointercancel', onUp, true);
    win.removeEventListener('click', onClick, true);
    win.removeEventListener('dragstart', onDragStart, true);
  };
}
