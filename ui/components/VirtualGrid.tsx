import { useVirtualizer } from '@tanstack/react-virtual';
import { useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { useViewScroller } from '../screen/useViewActive';
import { GRID_GAP } from './layout_rules';
import styles from './VirtualGrid.module.css';

type Props<T> = {
  items: readonly T[];
  columns: number;
  /** Row height for a given container width, gap included below the row. */
  rowHeight: (width: number) => number;
  renderItem: (item: T, index: number) => ReactNode;
  itemKey: (item: T, index: number) => string;
};

export const OVERSCAN_ROWS = 3;

/**
 * Where the scroller must stand for the item's row to be the first one shown, from the
 * grid drawn in it; null when it holds no grid.
 */
export function itemScrollTop(scroller: HTMLElement, index: number): number | null {
  const grid = scroller.querySelector<HTMLElement>('[data-row-height]');
  if (!grid) return null;
  const columns = Number(grid.dataset.columns) || 1;
  const top = grid.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
  const wanted = top + Math.floor(index / columns) * Number(grid.dataset.rowHeight);
  return Math.max(0, Math.min(wanted, scroller.scrollHeight - scroller.clientHeight));
}

/**
 * A grid that draws only the rows near the screen, in the view's own scrolling box, so a
 * library of any size costs the same per frame.
 */
export function VirtualGrid<T>({ items, columns, rowHeight, renderItem, itemKey }: Props<T>) {
  const scroller = useViewScroller();
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [offset, setOffset] = useState(0);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !scroller) return;
    const measure = () => {
      setWidth(el.clientWidth);
      setOffset(el.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [scroller]);

  const rows = Math.ceil(items.length / columns);
  const height = rowHeight(width);
  const virtualizer = useVirtualizer({
    count: rows,
    getScrollElement: () => scroller,
    estimateSize: () => height,
    overscan: OVERSCAN_ROWS,
    scrollMargin: offset,
  });

  useLayoutEffect(() => {
    virtualizer.measure();
  }, [height, virtualizer]);

  return (
    <div ref={ref} className={styles.grid} style={{ height: virtualizer.getTotalSize() }} data-columns={columns} data-row-height={height}>
      {virtualizer.getVirtualItems().map((row) => (
        <div
          key={row.key}
          className={styles.row}
          style={{ transform: `translateY(${row.start - offset}px)`, height: height - GRID_GAP, '--columns': columns } as CSSProperties}
        >
          {items.slice(row.index * columns, row.index * columns + columns).map((item, i) => {
            const index = row.index * columns + i;
            return (
              <div key={itemKey(item, index)} className={styles.cell}>
                {renderItem(item, index)}
              </div>
            );
          })}
        </div>
      ))}
    </div>
  );
}
