// Pieces the run screens (compress, upload, HEIC) draw alike: the line at the top of the page
// for the last error or message, the chosen folder, the progress bar of a run, and the place
// of a screen's main action.
import { AlertCircle, AlertTriangle, CheckCircle2 } from "lucide-react";
import type { ReactNode } from "react";
import { Badge } from "@/components/ui/badge";
import { cn } from "@/lib/cn";
import { countOf } from "@/lib/plural";

export interface TopLineProps {
  error?: string | null;
  message?: string | null;
  /** The message is a warning (a run that ended with some files failed): amber, not green. */
  warning?: boolean;
  /** The test ids of the error and the message. */
  testIds?: { error: string; message: string };
  /** Whether the test id sits on the whole box or on its text alone. */
  testIdOn?: "box" | "text";
}

/**
 * Holds a line that comes and goes (a status line cleared after a few seconds) over the top of
 * the screen's scroll area instead of in the flow, so that no control below it moves when it
 * appears or vanishes. Put it first in a screen's column; it takes no room there. It lets the
 * pointer through to what it covers.
 */
export function TransientOverlay({
  children,
  cancelGap = "-mb-6",
}: {
  children: ReactNode;
  /** A negative bottom margin as large as the column's gap, which the overlay does not take. */
  cancelGap?: string;
}) {
  return (
    <div
      className={cn("pointer-events-none sticky top-0 z-30 h-0", cancelGap)}
      aria-live="polite"
      data-testid="transient-overlay"
    >
      <div className="absolute inset-x-0 top-0 shadow-md">{children}</div>
    </div>
  );
}

/** The page's top line: the error in red when there is one, else the message in green (amber for a warning). */
export function TopLine(props: TopLineProps) {
  return (
    <TransientOverlay>
      <TopLineBox {...props} />
    </TransientOverlay>
  );
}

function TopLineBox({
  error,
  message,
  warning = false,
  testIds = { error: "top-error", message: "top-message" },
  testIdOn = "box",
}: TopLineProps) {
  const box = (id: string) => (testIdOn === "box" ? id : undefined);
  const text = (id: string) => (testIdOn === "text" ? id : undefined);
  if (error)
    return (
      <div className="flex items-center gap-2 rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-800" data-testid={box(testIds.error)}>
        <AlertCircle className="size-4 shrink-0" />
        <span data-testid={text(testIds.error)}>{error}</span>
      </div>
    );
  if (message)
    return (
      <div
        className={
          warning
            ? "flex items-center gap-2 rounded-md border border-amber-200 bg-amber-50 p-3 text-sm text-amber-900"
            : "flex items-center gap-2 rounded-md border border-green-200 bg-green-50 p-3 text-sm text-green-800"
        }
        data-testid={box(testIds.message)}
      >
        {warning ? <AlertTriangle className="size-4 shrink-0" /> : <CheckCircle2 className="size-4 shrink-0" />}
        <span data-testid={text(testIds.message)}>{message}</span>
      </div>
    );
  return null;
}

/** A chosen folder: its label, its path in a monospace strip, then what the screen adds below. */
export function SelectedFolder({
  label,
  path,
  testId,
  children,
}: {
  label: string;
  path: string;
  testId: string;
  children?: ReactNode;
}) {
  return (
    <div className="flex flex-col gap-2" data-testid={testId}>
      <p className="text-sm font-medium">{label}</p>
      <p className="break-all rounded bg-muted p-2 font-mono text-xs">{path}</p>
      {children}
    </div>
  );
}

/** The files found in the chosen folder: their count as a badge, and a caption beside it. */
export function FoundCount({ count, caption, testId }: { count: string; caption: string; testId: string }) {
  return (
    <div className="flex items-center gap-2">
      <Badge variant="secondary" data-testid={testId}>
        {count}
      </Badge>
      <span className="text-xs text-muted-foreground">{caption}</span>
    </div>
  );
}

/** A run's progress bar; `fill` is the colour class of the filled part. */
export function ProgressBar({ value, fill }: { value: number; fill: string }) {
  return (
    <div className="h-2 w-full overflow-hidden rounded-full bg-secondary" role="progressbar" aria-valuenow={value}>
      <div className={`h-full ${fill} transition-all`} style={{ width: `${value}%` }} />
    </div>
  );
}

/**
 * A running batch: "Progress" and its percentage, the bar, and "{done} of {total} files" with
 * the screen's rate and ETA texts beside it.
 */
export function FilesProgress({
  progress,
  filesCompleted,
  totalFiles,
  fill,
  timing,
  percentTestId,
  countTestId,
}: {
  progress: number;
  filesCompleted: number;
  totalFiles: number;
  fill: string;
  timing?: ReactNode;
  percentTestId?: string;
  countTestId?: string;
}) {
  return (
    <div className="flex flex-col gap-2">
      <div className="flex justify-between text-sm">
        <span>Progress</span>
        <span data-testid={percentTestId}>{progress}%</span>
      </div>
      <ProgressBar value={progress} fill={fill} />
      <div className="flex justify-between text-xs text-muted-foreground">
        <span data-testid={countTestId}>
          {filesCompleted} of {countOf(totalFiles, "file")}
        </span>
        {timing}
      </div>
    </div>
  );
}

/**
 * The classes of a screen's card with its main action: in its place in the column, but held at
 * the bottom of the view while that place lies below it, so the action shows at once.
 */
export const STAYS_IN_VIEW = "sticky bottom-0 z-20 shadow-[0_-6px_16px_-8px_rgba(0,0,0,0.25)]";
