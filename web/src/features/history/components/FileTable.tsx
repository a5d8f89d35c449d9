import { Check, Copy, ExternalLink } from "lucide-react";
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type Dispatch,
  type MouseEvent as ReactMouseEvent,
  type ReactElement,
  type SetStateAction,
} from "react";
import { flushSync } from "react-dom";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Tooltip } from "@/components/ui/tooltip";
import { cn } from "@/lib/cn";
import {
  COLUMN_KEYS,
  columnPixels,
  dragWidths,
  type ColumnDrag,
  type ColumnKey,
  type ColumnWidths,
} from "../state/columns";
import { reasonText, rowKey } from "../state/files";
import { boxHeight, ROW_HEIGHT, slotCount, visibleRange } from "../state/virtualRows";
import type { OperationFile } from "@/generated/commands";

const HEADERS: Array<{ key: ColumnKey; title: string; resize?: string }> = [
  { key: "fileName", title: "File Name", resize: "Resize File Name column" },
  { key: "path", title: "Path", resize: "Resize Path column" },
  { key: "status", title: "Status", resize: "Resize Status column" },
  { key: "reason", title: "Reason / Error", resize: "Resize Reason column" },
  { key: "actions", title: "" },
];

const STATUS_BADGES: Record<string, string> = {
  success: "bg-green-100 text-green-800",
  failed: "bg-red-100 text-red-800",
  skipped: "bg-amber-100 text-amber-800",
};

function statusBadge(status: string) {
  const colours = STATUS_BADGES[status];
  return colours ? (
    <Badge variant="plain" className={cn("border-transparent", colours)}>
      {status}
    </Badge>
  ) : (
    <Badge variant="outline">{status}</Badge>
  );
}

// Elements that are the same in every row are made once: React skips an element it has
// already drawn in that place, which keeps a scroll jump cheap.
const BADGE_ELEMENTS: Record<string, ReactElement> = Object.fromEntries(
  Object.keys(STATUS_BADGES).map((status) => [status, statusBadge(status)]),
);
const COPY_ICON = <Copy />;
const COPIED_ICON = <Check className="text-green-600" />;
const REVEAL_ICON = <ExternalLink />;
// What a hidden spare row holds.
const SPARE_FILE: OperationFile = {
  id: null,
  session_id: "",
  file_name: "",
  file_path: "",
  status: "success",
  reason: null,
  error_message: null,
  original_size: null,
  processed_size: null,
  timestamp: 0,
};

function reasonColour(status: string) {
  if (status === "failed") return "text-red-600";
  if (status === "skipped") return "text-amber-600";
  return "text-muted-foreground";
}

function rowBackground(status: string) {
  if (status === "failed") return "bg-red-50";
  if (status === "skipped") return "bg-amber-50";
  return "hover:bg-muted/50";
}

type ColumnStyles = Record<ColumnKey, CSSProperties>;

/** Each column's style: its width in pixels once the table's width is known, else its percentage. */
function columnStyles(widths: ColumnWidths, tableWidth: number): ColumnStyles {
  const px = tableWidth > 0 ? columnPixels(widths, tableWidth) : null;
  const out = {} as ColumnStyles;
  for (const key of COLUMN_KEYS) out[key] = { width: px ? px[key] : `${widths[key]}%`, flexShrink: 0 };
  return out;
}

interface FileRowProps {
  file: OperationFile;
  index: number;
  rowId: string;
  copied: boolean;
  cells: ColumnStyles;
  onCopy: (key: string, text: string) => void;
  onReveal: (path: string) => void;
  /** A hidden row kept for a slot that the drawn range does not use at the moment. */
  spare?: boolean;
}

/** One 52 px row; rows that stay in view while the box scrolls are not drawn again. */
const FileRow = memo(function FileRow({ file, index, rowId, copied, cells, onCopy, onReveal, spare }: FileRowProps) {
  const reason = reasonText(file);
  const cell = (key: ColumnKey) => cells[key];
  return (
    <div
      role={spare ? undefined : "row"}
      data-testid={spare ? undefined : "file-row"}
      data-index={spare ? undefined : index}
      aria-rowindex={spare ? undefined : index + 2}
      className={cn("absolute left-0 flex w-full items-center border-b text-sm", rowBackground(file.status))}
      style={{ top: index * ROW_HEIGHT, height: ROW_HEIGHT, visibility: spare ? "hidden" : undefined }}
    >
      <div role="cell" className="truncate px-2 font-medium" style={cell("fileName")} title={file.file_name}>
        {file.file_name}
      </div>
      <div role="cell" className="truncate px-2 text-muted-foreground" style={cell("path")} title={file.file_path}>
        {file.file_path}
      </div>
      <div role="cell" className="px-2" style={cell("status")}>
        {BADGE_ELEMENTS[file.status] ?? statusBadge(file.status)}
      </div>
      <div role="cell" className="flex min-w-0 items-center gap-1 px-2" style={cell("reason")}>
        {/* The cell shows as much as fits; the whole reason, wrapped, is one hover or focus away. */}
        <Tooltip content={reason} side="top" enabled={!!reason}>
          <span className={cn("truncate", reasonColour(file.status))} tabIndex={reason ? 0 : -1} data-testid="file-reason">
            {reason}
          </span>
        </Tooltip>
        {reason && (
          <Button
            variant="ghost"
            size="icon"
            className="size-6 shrink-0"
            title="Copy full reason/error"
            aria-label="Copy full reason/error"
            onClick={() => onCopy(rowId, reason)}
          >
            {copied ? COPIED_ICON : COPY_ICON}
          </Button>
        )}
      </div>
      <div role="cell" className="flex justify-center px-1" style={cell("actions")}>
        <Button variant="ghost" size="icon" className="size-6" title="Reveal in file manager" onClick={() => onReveal(file.file_path)}>
          {REVEAL_ICON}
        </Button>
      </div>
    </div>
  );
});

interface FileTableProps {
  files: OperationFile[];
  copiedRow: string | null;
  onCopy: (key: string, text: string) => void;
  onReveal: (path: string) => void;
  widths: ColumnWidths;
  setWidths: Dispatch<SetStateAction<ColumnWidths>>;
}

/** The session's file records: resizable columns over a scrolling box that draws only rows in view. */
export function FileTable({ files, copiedRow, onCopy, onReveal, widths, setWidths }: FileTableProps) {
  const [scrollTop, setScrollTop] = useState(0);
  const tableRef = useRef<HTMLDivElement>(null);
  // The width the table has to show its columns in (the card's), followed as the window changes.
  const frameRef = useRef<HTMLDivElement>(null);
  const [frameWidth, setFrameWidth] = useState(0);
  useLayoutEffect(() => {
    const frame = frameRef.current;
    if (!frame) return;
    setFrameWidth(frame.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setFrameWidth(frame.clientWidth));
    observer.observe(frame);
    return () => observer.disconnect();
  }, []);
  const cells = useMemo(() => columnStyles(widths, frameWidth), [widths, frameWidth]);
  const tableMinWidth = frameWidth > 0 ? COLUMN_KEYS.reduce((sum, k) => sum + Number(cells[k].width), 0) : undefined;
  const drag = useRef<ColumnDrag | null>(null);
  const listeners = useRef<{ move: (e: MouseEvent) => void; up: () => void } | null>(null);

  const stopDrag = useCallback(() => {
    drag.current = null;
    if (listeners.current) {
      window.removeEventListener("mousemove", listeners.current.move);
      window.removeEventListener("mouseup", listeners.current.up);
      listeners.current = null;
    }
  }, []);
  useEffect(() => stopDrag, [stopDrag]);

  const startDrag = (e: ReactMouseEvent, leftKey: ColumnKey, rightKey: ColumnKey) => {
    e.preventDefault();
    stopDrag();
    drag.current = {
      leftKey,
      rightKey,
      startX: e.clientX,
      startLeftWidth: widths[leftKey],
      startRightWidth: widths[rightKey],
    };
    const move = (ev: MouseEvent) => {
      const current = drag.current;
      const width = tableRef.current?.getBoundingClientRect().width ?? 0;
      if (!current || width <= 0) return;
      setWidths((w) => dragWidths(w, current, ev.clientX, width));
    };
    listeners.current = { move, up: stopDrag };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", stopDrag);
  };

  // A new view (filter, search) starts at the top of the box.
  const boxRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (boxRef.current) boxRef.current.scrollTop = 0;
    setScrollTop(0);
  }, [files]);

  const n = files.length;
  const height = boxHeight(n);
  const [start, end] = visibleRange(n, scrollTop, height);
  // Rows are keyed by slot rather than by record: a row that leaves the view hands its elements
  // to the one that enters, so a jump writes new texts into the same elements instead of
  // building them again. The rows stay in slot order in the document (their place on screen
  // comes from their top offset, their order for assistive technology from aria-rowindex): in
  // the order of the records, every jump would move rows within the document, and a moved row
  // is styled and laid out again from scratch.
  const slots = slotCount(height);
  const rows: ReactElement[] = new Array(Math.min(slots, n));
  for (let index = start; index < end; index++) {
    const file = files[index];
    const key = rowKey(file, index);
    rows[index % slots] = (
      <FileRow
        key={index % slots}
        file={file}
        index={index}
        rowId={key}
        copied={copiedRow === key}
        cells={cells}
        onCopy={onCopy}
        onReveal={onReveal}
      />
    );
  }
  // Slots the range does not use keep a hidden row with its elements, up to as many rows as the
  // list can draw at once: the range is shorter at the ends of the list, and a row made anew on
  // the way from there costs several times a row filled with new texts. The spare rows are
  // hidden with `visibility` rather than `display`, so they keep their boxes: a row shown again
  // on the way from the top or to the bottom is laid out like any other row with new texts, not
  // built from nothing.
  for (let slot = 0; slot < rows.length; slot++) {
    if (rows[slot]) continue;
    rows[slot] = (
      <FileRow
        key={slot}
        file={SPARE_FILE}
        index={0}
        rowId=""
        copied={false}
        cells={cells}
        onCopy={onCopy}
        onReveal={onReveal}
        spare
      />
    );
  }

  return (
    // Sideways scrolling, header and rows together, only where even the columns' minimums do not fit.
    <div ref={frameRef} className="w-full overflow-x-auto" data-testid="file-table-frame">
      <div ref={tableRef} role="table" aria-rowcount={n + 1} className="w-full" style={{ minWidth: tableMinWidth }} data-testid="file-table">
        <div role="row" aria-rowindex={1} className="flex h-10 w-full items-center rounded-t-md bg-muted text-xs font-medium">
          {HEADERS.map((h, i) => (
            <div key={h.key} role="columnheader" className="relative h-full px-2 leading-10" style={cells[h.key]} data-testid={`col-${h.key}`}>
              <span className="block truncate">{h.title}</span>
              {h.resize && (
                <div
                  role="separator"
                  aria-label={h.resize}
                  title="Drag to resize column"
                  className="absolute top-0 -right-1 z-10 h-full w-2 cursor-col-resize hover:bg-primary/20"
                  onMouseDown={(e) => startDrag(e, h.key, COLUMN_KEYS[i + 1])}
                />
              )}
            </div>
          ))}
        </div>
        <div
          ref={boxRef}
          className="relative overflow-y-auto rounded-b-md border"
          style={{ height }}
          data-testid="file-scroll"
          // Drawn within the scroll event, so the rows for the new position are there in the
          // same frame rather than one frame late.
          onScroll={(e) => {
            const top = e.currentTarget.scrollTop;
            flushSync(() => setScrollTop(top));
          }}
        >
          <div className="relative w-full" style={{ height: n * ROW_HEIGHT }}>
            {rows}
          </div>
        </div>
      </div>
    </div>
  );
}
