// The progress card of a batch run over a folder (compression, HEIC conversion): the status
// line, the running batch with its rate and ETA, the final figures, the last error or message,
// and the Cancel and Reset buttons. The screens give their texts, figures and test ids.
import {
  AlertCircle,
  AlertTriangle,
  CheckCircle2,
  Clock,
  Loader2,
  RotateCcw,
  XCircle,
  type LucideIcon,
} from "lucide-react";
import type { ReactNode, Ref } from "react";
import { FilesProgress } from "@/components/RunPanels";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { cn } from "@/lib/cn";
import type { RateAndEta } from "@/lib/progressText";

export interface StatusLine {
  text: string;
  /** The colour class of the line and of its icon. */
  tone: string;
}

export interface StatTile {
  label: string;
  value: number;
  /** The border, background and text colour classes. */
  tone: string;
}

export interface RunProgressCardTestIds {
  card: string;
  status: string;
  percent?: string;
  count?: string;
  rate?: string;
  eta?: string;
  stats?: string;
  /** Put before a tile's label in lower case, spaces as dashes, on the tile's figure. */
  tilePrefix?: string;
  error?: string;
  message?: string;
}

/** What the card reads of a screen's run state. */
export interface RunCardState<S extends string> {
  /** "success", "warning" (some files failed), "error" and "cancelled" end a run and offer Reset. */
  status: S;
  progress: number;
  filesCompleted: number;
  totalFiles: number;
  error?: string;
  message?: string;
  /** Why the ended run's files failed. */
  failureReason?: string;
}

/** The props of a screen's own card around this one. */
export interface RunCardProps<State> {
  state: State;
  onCancel: () => void;
  onReset: () => void;
  /** The card's element, for the screen to bring it into view. */
  cardRef?: Ref<HTMLDivElement>;
}

export interface RunProgressCardProps<S extends string> extends RunCardProps<RunCardState<S>> {
  title: string;
  lines: Record<S, StatusLine>;
  /** The status of a run in progress: it shows the bar and Cancel, and hides the message. */
  running: S;
  /** Other statuses with a spinner beside the title. */
  busy?: readonly S[];
  cancelledIcon?: LucideIcon;
  /** The colour class of the bar's filled part. */
  fill: string;
  timing: RateAndEta | null;
  /** The final figures, shown once the run has ended in success, a warning or by a cancel. */
  stats?: { tiles: StatTile[]; detail: ReactNode } | null;
  /** The final figures are shown after a failed run too (a run whose every file failed). */
  statsOnError?: boolean;
  testIds: RunProgressCardTestIds;
}

function Tile({ tile, testId }: { tile: StatTile; testId?: string }) {
  return (
    <div className={cn("rounded-md border p-3 text-center", tile.tone)}>
      <div className="text-2xl font-bold" data-testid={testId}>
        {tile.value}
      </div>
      <div className="text-xs">{tile.label}</div>
    </div>
  );
}

const tileSlug = (label: string) => label.toLowerCase().replace(" ", "-");

export function RunProgressCard<S extends string>(p: RunProgressCardProps<S>) {
  const { state, testIds: ids } = p;
  const { status } = state;
  const line = p.lines[status];
  const running = status === p.running;
  const ended = status === "success" || status === "warning" || status === "error" || status === "cancelled";
  const Cancelled = p.cancelledIcon ?? AlertCircle;
  const icon = cn("size-5", line.tone);
  const statusIcon =
    running || p.busy?.includes(status) ? (
      <Loader2 className={cn(icon, "animate-spin")} />
    ) : status === "success" ? (
      <CheckCircle2 className={icon} />
    ) : status === "warning" ? (
      <AlertTriangle className={icon} />
    ) : status === "error" ? (
      <XCircle className={icon} />
    ) : status === "cancelled" ? (
      <Cancelled className={icon} />
    ) : (
      <Clock className={icon} />
    );
  const showStats =
    status === "success" || status === "warning" || status === "cancelled" || (status === "error" && p.statsOnError);
  const stats = p.stats && showStats ? p.stats : null;
  const warned = status === "warning";

  return (
    <Card data-testid={ids.card} ref={p.cardRef}>
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          {statusIcon}
          {p.title}
        </CardTitle>
        <p className={cn("text-sm", line.tone)} data-testid={ids.status}>
          {line.text}
        </p>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">
        {running && (
          <FilesProgress
            progress={state.progress}
            filesCompleted={state.filesCompleted}
            totalFiles={state.totalFiles}
            fill={p.fill}
            percentTestId={ids.percent}
            countTestId={ids.count}
            timing={
              p.timing && (
                <span className="flex gap-3">
                  <span data-testid={ids.rate}>{p.timing.rate}</span>
                  <span data-testid={ids.eta}>ETA {p.timing.eta}</span>
                </span>
              )
            }
          />
        )}
        {stats && (
          <div className="flex flex-col gap-3" data-testid={ids.stats}>
            <div className={cn("grid gap-2", stats.tiles.length > 3 ? "grid-cols-2 sm:grid-cols-4" : "grid-cols-3")}>
              {stats.tiles.map((tile) => (
                <Tile
                  key={tile.label}
                  tile={tile}
                  testId={ids.tilePrefix && `${ids.tilePrefix}${tileSlug(tile.label)}`}
                />
              ))}
            </div>
            {stats.detail}
          </div>
        )}
        {ended && state.failureReason && (
          <div
            className="break-words rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-800"
            data-testid="run-failure-reason"
          >
            {state.failureReason}
          </div>
        )}
        {/* The buttons come before the error and message boxes, which go 5 s after their last
            change: the buttons stay where the pointer found them. */}
        <div className="flex justify-end gap-2">
          {running && (
            <Button variant="destructive" onClick={p.onCancel}>
              Cancel
            </Button>
          )}
          {ended && (
            <Button variant="outline" onClick={p.onReset}>
              <RotateCcw />
              Reset
            </Button>
          )}
        </div>
        {state.error && (
          <div className="rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-800">
            <div className="flex items-center gap-2 font-medium">
              <AlertCircle className="size-4" />
              Error
            </div>
            <div data-testid={ids.error}>{state.error}</div>
          </div>
        )}
        {state.message && !state.error && !running && (
          <div
            className={cn(
              "rounded-md border p-3 text-sm",
              warned ? "border-amber-200 bg-amber-50 text-amber-900" : "border-green-200 bg-green-50 text-green-800",
            )}
          >
            <div className="font-medium">{warned ? "Warning" : "Success"}</div>
            <div data-testid={ids.message}>{state.message}</div>
          </div>
        )}
      </CardContent>
    </Card>
  );
}
