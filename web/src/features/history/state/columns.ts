// Widths of the session table's five columns, in percent of the table's width. They live in
// local storage, so a chosen layout outlives the screen and the program.

export const COLUMN_KEYS = ["fileName", "path", "status", "reason", "actions"] as const;
export type ColumnKey = (typeof COLUMN_KEYS)[number];
export type ColumnWidths = Record<ColumnKey, number>;

export const COLUMN_WIDTHS_KEY = "session-detail-column-widths";
export const DEFAULT_WIDTHS: ColumnWidths = { fileName: 35, path: 30, status: 10, reason: 18, actions: 7 };
export const MIN_WIDTHS: ColumnWidths = { fileName: 14, path: 18, status: 8, reason: 12, actions: 5 };

/** A stored text is used only when its five widths are finite numbers adding up to 100 (±0.5). */
export function parseColumnWidths(text: string | null): ColumnWidths {
  if (text === null) return { ...DEFAULT_WIDTHS };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ...DEFAULT_WIDTHS };
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return { ...DEFAULT_WIDTHS };
  const record = value as Record<string, unknown>;
  const widths = {} as ColumnWidths;
  let sum = 0;
  for (const key of COLUMN_KEYS) {
    const w = record[key];
    if (typeof w !== "number" || !Number.isFinite(w)) return { ...DEFAULT_WIDTHS };
    widths[key] = w;
    sum += w;
  }
  return Math.abs(sum - 100) < 0.5 ? widths : { ...DEFAULT_WIDTHS };
}

export function loadColumnWidths(storage: Storage = localStorage): ColumnWidths {
  try {
    return parseColumnWidths(storage.getItem(COLUMN_WIDTHS_KEY));
  } catch {
    return { ...DEFAULT_WIDTHS };
  }
}

export function saveColumnWidths(widths: ColumnWidths, storage: Storage = localStorage): void {
  try {
    storage.setItem(COLUMN_WIDTHS_KEY, JSON.stringify(widths));
  } catch {
    // A full or refused storage only loses the layout for the next visit.
  }
}

export interface ColumnDrag {
  leftKey: ColumnKey;
  rightKey: ColumnKey;
  startX: number;
  startLeftWidth: number;
  startRightWidth: number;
}

/**
 * The widths while a border is dragged to pointer x over a table `tableWidth` px wide: the two
 * columns beside the border share their start widths, each kept at its minimum; the other three
 * stay as they are.
 */
export function dragWidths(widths: ColumnWidths, drag: ColumnDrag, x: number, tableWidth: number): ColumnWidths {
  if (tableWidth <= 0) return widths;
  const delta = ((x - drag.startX) / tableWidth) * 100;
  const pair = drag.startLeftWidth + drag.startRightWidth;
  const left = Math.min(Math.max(drag.startLeftWidth + delta, MIN_WIDTHS[drag.leftKey]), pair - MIN_WIDTHS[drag.rightKey]);
  return { ...widths, [drag.leftKey]: left, [drag.rightKey]: pair - left };
}

/**
 * The narrowest each column is drawn, in pixels: its header and its fixed content (the status
 * badge, the reason with its copy button, the reveal button) stay whole in a narrow window.
 */
export const MIN_PIXELS: ColumnWidths = { fileName: 96, path: 96, status: 88, reason: 150, actions: 44 };

/**
 * The drawn widths in pixels of a table `tableWidth` px wide: each column its percentage, but
 * never less than its pixel minimum; what the columns held at their minimum leave is shared by
 * the others in the ratio of their percentages. Only when even the minimums do not fit do the
 * columns add up to more than the table (which then scrolls sideways, header and rows together).
 */
export function columnPixels(widths: ColumnWidths, tableWidth: number, floors: ColumnWidths = MIN_PIXELS): ColumnWidths {
  const out = {} as ColumnWidths;
  let free: ColumnKey[] = [...COLUMN_KEYS];
  let room = tableWidth;
  for (;;) {
    const share = free.reduce((sum, k) => sum + widths[k], 0);
    const held = free.filter((k) => share <= 0 || (widths[k] / share) * room < floors[k]);
    if (held.length === 0) {
      for (const k of free) out[k] = (widths[k] / share) * room;
      return out;
    }
    for (const k of held) {
      out[k] = floors[k];
      room -= floors[k];
    }
    free = free.filter((k) => !held.includes(k));
    if (free.length === 0) return out;
  }
}
