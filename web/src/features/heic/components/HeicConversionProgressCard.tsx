import { AlertCircle, Ban, CheckCircle2, Clock, Loader2, RotateCcw, XCircle } from "lucide-react";
import { useMemo } from "react";
import { FilesProgress } from "@/components/RunPanels";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { formatFileSize } from "@/lib/fileSize";
import { cn } from "@/lib/cn";
import { rateAndEta } from "../state/rules";
import type { HeicConversionState } from "../state/useHeicConverter";

const STATUS_LINES: Record<HeicConversionState["status"], { text: string; tone: string }> = {
  idle: { text: "Ready to convert", tone: "text-gray-500" },
  discovering: { text: "Discovering HEIC files...", tone: "text-blue-600" },
  converting: { text: "Converting files...", tone: "text-blue-600" },
  success: { text: "Conversion completed successfully", tone: "text-green-600" },
  error: { text: "Conversion failed", tone: "text-red-600" },
  cancelled: { text: "Conversion cancelled", tone: "text-orange-600" },
};

function StatusIcon({ status }: { status: HeicConversionState["status"] }) {
  if (status === "discovering" || status === "converting") return <Loader2 className="size-4 animate-spin text-blue-600" />;
  if (status === "success") return <CheckCircle2 className="size-4 text-green-600" />;
  if (status === "error") return <XCircle className="size-4 text-red-600" />;
  if (status === "cancelled") return <Ban className="size-4 text-orange-600" />;
  return <Clock className="size-4 text-gray-500" />;
}

function Tile({ label, value, tone }: { label: string; value: number; tone: string }) {
  return (
    <div className={cn("rounded-md border p-3 text-center", tone)}>
      <div className="text-2xl font-bold" data-testid={`heic-stat-${label.toLowerCase().replace(" ", "-")}`}>
        {value}
      </div>
      <div className="text-xs">{label}</div>
    </div>
  );
}

export function HeicConversionProgressCard({ state, onCancel, onReset }: {
  state: HeicConversionState;
  onCancel: () => void;
  onReset: () => void;
}) {
  const { status, conversionStartTime, totalFiles, filesCompleted, finalStats } = state;
  const line = STATUS_LINES[status];
  // Recomputed when the run's counts or status change, not on a clock.
  const timing = useMemo(
    () =>
      status === "converting" && conversionStartTime !== undefined && totalFiles > 0
        ? rateAndEta(conversionStartTime, filesCompleted, totalFiles, Date.now())
        : null,
    [status, conversionStartTime, totalFiles, filesCompleted],
  );
  return (
    <Card data-testid="heic-progress-card">
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <StatusIcon status={status} />
          Conversion Progress
        </CardTitle>
        <p className={cn("text-sm", line.tone)} data-testid="heic-status-line">
          {line.text}
        </p>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">
        {status === "converting" && (
          <FilesProgress
            progress={state.progress}
            filesCompleted={filesCompleted}
            totalFiles={totalFiles}
            fill="bg-primary"
            percentTestId="heic-progress"
            timing={
              timing && (
                <span>
                  {timing.rate} · ETA {timing.eta}
                </span>
              )
            }
          />
        )}
        {finalStats && (status === "success" || status === "cancelled") && (
          <>
            <div className="grid grid-cols-2 gap-2 sm:grid-cols-4">
              <Tile label="Successful" value={finalStats.successful} tone="border-green-200 bg-green-50 text-green-800" />
              <Tile label="Failed" value={finalStats.failed} tone="border-red-200 bg-red-50 text-red-800" />
              <Tile label="Skipped" value={finalStats.skipped} tone="border-amber-200 bg-amber-50 text-amber-800" />
              <Tile label="Total Files" value={finalStats.total_files} tone="border-blue-200 bg-blue-50 text-blue-800" />
            </div>
            <div className="rounded-md border p-3 text-sm">
              <div className="font-medium">Size Comparison</div>
              <div className="text-muted-foreground" data-testid="heic-size-comparison">
                Input: {formatFileSize(finalStats.total_input_size)} → Output: {formatFileSize(finalStats.total_output_size)}
              </div>
            </div>
          </>
        )}
        {state.error && (
          <div className="rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-800">
            <div className="flex items-center gap-2 font-medium">
              <AlertCircle className="size-4" />
              Error
            </div>
            <div data-testid="heic-card-error">{state.error}</div>
          </div>
        )}
        {state.message && !state.error && status !== "converting" && (
          <div className="rounded-md border border-green-200 bg-green-50 p-3 text-sm text-green-800">
            <div className="font-medium">Success</div>
            <div data-testid="heic-card-message">{state.message}</div>
          </div>
        )}
        {status === "converting" && (
          <Button variant="destructive" onClick={onCancel}>
            Cancel
          </Button>
        )}
        {(status === "success" || status === "error" || status === "cancelled") && (
          <Button variant="outline" onClick={onReset}>
            <RotateCcw />
            Reset
          </Button>
        )}
      </CardContent>
    </Card>
  );
}
