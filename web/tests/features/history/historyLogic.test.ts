import { describe, expect, it } from "vitest";
import { sessionQuery } from "@/features/history/api/historyApi";
import {
  columnPixels,
  DEFAULT_WIDTHS,
  dragWidths,
  loadColumnWidths,
  parseColumnWidths,
  saveColumnWidths,
  COLUMN_WIDTHS_KEY,
  type ColumnDrag,
} from "@/features/history/state/columns";
import { collectSummary, countFiles, filterFiles, reasonText } from "@/features/history/state/files";
import { formatDuration, operationLabel } from "@/features/history/state/format";
import { boxHeight, slotCount, visibleRange } from "@/features/history/state/virtualRows";
import type { FileStatus, OperationFile } from "@/generated/commands";

describe("session times and types", () => {
  it.each([
    [null, null],
    [0, null],
    [59, "59s"],
    [60, "1m 0s"],
    [125, "2m 5s"],
    [3600, "60m 0s"],
  ])("a session that ended %s s after its start shows %s", (seconds, text) => {
    const start = 1_700_000_000;
    const end = seconds === null ? null : seconds === 0 ? 0 : start + seconds;
    expect(formatDuration({ start_timestamp: start, end_timestamp: end })).toBe(text);
  });

  it.each([
    ["upload", "Upload"],
    ["compression", "Compression"],
    ["large_upload", "Large Upload"],
    ["heic_conversion", "HEIC Conversion"],
    ["archive_run", "Archive_run"],
  ])("type %s reads %s", (type, label) => expect(operationLabel(type)).toBe(label));

  it.each([
    ["all", "E1", { operationType: null, eventId: null, limit: 100 }],
    ["upload", "E1", { operationType: "upload", eventId: "E1", limit: 100 }],
    ["large_upload", "", { operationType: "large_upload", eventId: null, limit: 100 }],
    ["compression", "E1", { operationType: "compression", eventId: null, limit: 100 }],
  ] as const)("type filter %s with event %j asks %j", (type, event, args) => {
    expect(sessionQuery(type, event)).toEqual(args);
  });
});

const file = (name: string, path: string, status: FileStatus, extra: Partial<OperationFile> = {}): OperationFile => ({
  id: null,
  session_id: "s",
  file_name: name,
  file_path: path,
  status,
  reason: null,
  error_message: null,
  original_size: null,
  processed_size: null,
  timestamp: 0,
  ...extra,
});

describe("the file view", () => {
  const files = [
    file("IMG_0001.JPG", "/shoot/Day One/IMG_0001.JPG", "failed", { error_message: "Access denied", reason: "io" }),
    file("b.jpg", "/shoot/img_0001-copies/b.jpg", "skipped", { reason: "Duplicate" }),
    file("c.jpg", "/shoot/c.jpg", "success", { reason: "", error_message: null }),
    file("d.jpg", "/shoot/d.jpg", "weird" as FileStatus),
  ];

  it("counts every record of the session whatever the view shows", () => {
    expect(countFiles(files)).toEqual({ all: 4, failed: 1, skipped: 1, success: 1 });
  });

  it.each([
    ["all", "", ["IMG_0001.JPG", "b.jpg", "c.jpg", "d.jpg"]],
    ["failed", "", ["IMG_0001.JPG"]],
    // Trimmed and of any case, matched in the name or the path.
    ["all", "  Img_0001 ", ["IMG_0001.JPG", "b.jpg"]],
    ["skipped", "IMG_0001", ["b.jpg"]],
    ["success", "day one", []],
    ["all", "   ", ["IMG_0001.JPG", "b.jpg", "c.jpg", "d.jpg"]],
  ] as const)("status %s and search %j keep %j", (status, search, names) => {
    expect(filterFiles(files, status, search).map((f) => f.file_name)).toEqual(names);
  });

  it("shows the error message before the reason, and nothing without either", () => {
    expect(files.map(reasonText)).toEqual(["Access denied", "Duplicate", "", ""]);
  });

  it.each([
    [3, 158],
    [9, 470],
    [10, 500],
    [100_000, 500],
    [0, 2],
  ])("%i rows make a box of %i px", (n, px) => expect(boxHeight(n)).toBe(px));

  it.each([
    [100_000, 0, 500, [0, 30]],
    [100_000, 52 * 1000, 500, [980, 1030]],
    [100_000, 52 * 99_990, 500, [99_970, 100_000]],
    [3, 0, 158, [0, 3]],
  ])("%i rows scrolled to %i draw the rows in view and 20 on each side", (n, top, h, range) => {
    expect(visibleRange(n, top, h)).toEqual(range);
  });

  it("never draws more rows at once than it has row slots, at any scroll offset", () => {
    for (let top = 0; top < 52 * 3; top += 7) {
      const [start, end] = visibleRange(100_000, 52 * 500 + top, 500);
      expect(end - start).toBeLessThanOrEqual(slotCount(500));
    }
  });

  it.each([
    [{ copied: 3, not_found: 0, failed: 0 }, "Copied 3 file(s) to folder.", "Collection Complete", "info"],
    [
      { copied: 3, not_found: 2, failed: 0 },
      "Copied 3 file(s) to folder. 2 file(s) no longer exist.",
      "Partially Completed",
      "info",
    ],
    [
      { copied: 3, not_found: 2, failed: 1 },
      "Copied 3 file(s) to folder. 2 file(s) no longer exist. 1 file(s) failed to copy.",
      "Partially Completed",
      "warning",
    ],
  ])("a collection of %j says %j", (result, text, title, kind) => {
    expect(collectSummary(result)).toEqual({ text, title, kind });
  });
});

describe("column widths", () => {
  it.each([
    ['{"fileName":40,"path":30,"status":10,"reason":13,"actions":7}', { fileName: 40, path: 30, status: 10, reason: 13, actions: 7 }],
    ['{"fileName":35.2,"path":30,"status":10,"reason":18,"actions":7}', { fileName: 35.2, path: 30, status: 10, reason: 18, actions: 7 }],
    ['{"fileName":41,"path":30,"status":10,"reason":13,"actions":7}', DEFAULT_WIDTHS],
    ['{"fileName":35.5,"path":30,"status":10,"reason":18,"actions":7}', DEFAULT_WIDTHS],
    ['{"fileName":47,"path":30,"status":10,"reason":13}', DEFAULT_WIDTHS],
    ['{"fileName":"40","path":30,"status":10,"reason":13,"actions":7}', DEFAULT_WIDTHS],
    ['[35,30,10,18,7]', DEFAULT_WIDTHS],
    ["not json", DEFAULT_WIDTHS],
    [null, DEFAULT_WIDTHS],
  ])("stored %s gives %j", (text, widths) => expect(parseColumnWidths(text)).toEqual(widths));

  it("reads back what it wrote under its storage key", () => {
    const store = new Map<string, string>();
    const storage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
    } as Storage;
    const widths = { fileName: 30, path: 35, status: 10, reason: 18, actions: 7 };
    saveColumnWidths(widths, storage);
    expect(JSON.parse(store.get(COLUMN_WIDTHS_KEY)!)).toEqual(widths);
    expect(loadColumnWidths(storage)).toEqual(widths);
  });

  const drag: ColumnDrag = { leftKey: "fileName", rightKey: "path", startX: 500, startLeftWidth: 35, startRightWidth: 30 };
  it.each([
    [400, { fileName: 25, path: 40 }],
    [0, { fileName: 14, path: 51 }],
    [2000, { fileName: 47, path: 18 }],
  ])("dragging the first border to x=%i on a 1000 px table gives %j, the rest unchanged", (x, pair) => {
    expect(dragWidths(DEFAULT_WIDTHS, drag, x, 1000)).toEqual({ ...DEFAULT_WIDTHS, ...pair });
  });

  it("does nothing on a table without width", () => {
    expect(dragWidths(DEFAULT_WIDTHS, drag, 0, 0)).toBe(DEFAULT_WIDTHS);
  });

  const sum = (w: Record<string, number>) => Object.values(w).reduce((a, b) => a + b, 0);
  it.each([
    // Wide: the percentages alone.
    [1000, DEFAULT_WIDTHS, { fileName: 350, path: 300, status: 100, reason: 180, actions: 70 }],
    // The table of the 900 px window: status, reason and actions at their minimums, the rest
    // shared 35:30 by name and path.
    [538, DEFAULT_WIDTHS, { fileName: 137.85, path: 118.15, status: 88, reason: 150, actions: 44 }],
    // Too narrow even for the minimums: every column at its minimum, wider than the table.
    [300, DEFAULT_WIDTHS, { fileName: 96, path: 96, status: 88, reason: 150, actions: 44 }],
    // A resized layout keeps its ratio among the columns that are not held.
    [800, { fileName: 14, path: 18, status: 8, reason: 53, actions: 7 }, { fileName: 108.35, path: 139.3, status: 88, reason: 410.17, actions: 54.17 }],
  ])("a %i px table with %j draws %j", (width, widths, expected) => {
    const px = columnPixels(widths, width);
    for (const [k, v] of Object.entries(expected)) expect(px[k as keyof typeof px]).toBeCloseTo(v, 1);
    expect(sum(px)).toBeCloseTo(Math.max(width, sum(expected)), 1);
  });
});
