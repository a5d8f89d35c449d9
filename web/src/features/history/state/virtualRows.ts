// The file table draws only the rows that meet the visible part of its scrolling box, and a
// margin of rows before and after them, so a session of any size scrolls smoothly.

export const ROW_HEIGHT = 52;
export const OVERSCAN = 20;
export const MAX_BOX_HEIGHT = 500;

/** Height of the scrolling box for n rows: the rows and their 2 px border, at most 500 px. */
export function boxHeight(n: number): number {
  return Math.min(MAX_BOX_HEIGHT, n * ROW_HEIGHT + 2);
}

/** The indexes [start, end) of the rows to draw for a box scrolled to scrollTop. */
export function visibleRange(n: number, scrollTop: number, viewportHeight: number): [number, number] {
  if (n === 0) return [0, 0];
  const first = Math.floor(Math.max(0, scrollTop) / ROW_HEIGHT);
  const last = Math.ceil((Math.max(0, scrollTop) + viewportHeight) / ROW_HEIGHT);
  return [Math.max(0, Math.min(first, n) - OVERSCAN), Math.min(n, last + OVERSCAN)];
}

/**
 * The most rows a box of this height ever draws at once. Rows keyed by index modulo this count
 * have distinct keys in any drawn range, and a jump hands every element to a new row.
 */
export function slotCount(viewportHeight: number): number {
  return Math.ceil(viewportHeight / ROW_HEIGHT) + 1 + 2 * OVERSCAN;
}
