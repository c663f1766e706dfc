// The queue panel's drag to reorder: where a drop lands and how fast the list scrolls
// under a pointer near its edges.

/** Travel past which a press on a handle is a drag; less is a tap. */
export const DRAG_THRESHOLD_PX = 6;
/** The band along the list's top and bottom edges where a drag scrolls the list. */
export const EDGE_PX = 56;

/** The drop position: before the first row whose middle lies below the pointer, else after the last. */
export function dropIndex(rowMiddles: readonly number[], pointerY: number): number {
  const i = rowMiddles.findIndex((mid) => mid > pointerY);
  return i < 0 ? rowMiddles.length : i;
}

/** Pixels to scroll this frame (negative: up), 0 outside the edge bands. */
export function autoScrollStep(pointerY: number, top: number, bottom: number): number {
  const speed = (into: number) => (Math.min(EDGE_PX, into) / EDGE_PX) * 24 + 4;
  if (pointerY < top + EDGE_PX) return -speed(top + EDGE_PX - pointerY);
  if (pointerY > bottom - EDGE_PX) return speed(pointerY - (bottom - EDGE_PX));
  return 0;
}

/** The rows a drag takes: the whole selection when the pressed row is in it, else that row. */
export function draggedRows(selected: ReadonlySet<number>, pressed: number): number[] {
  return selected.has(pressed) ? [...selected].sort((a, b) => a - b) : [pressed];
}
