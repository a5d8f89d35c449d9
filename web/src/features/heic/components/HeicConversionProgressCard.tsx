import { Ban } from "lucide-react";
import { useMemo } from "react";
import { RunProgressCard, type RunCardProps, type StatusLine } from "@/components/RunProgressCard";
import { formatFileSize } from "@/lib/fileSize";
import { rateAndEta } from "../state/rules";
import type { HeicConversionState } from "../state/useHeicConverter";

const STATUS_LINES: Record<HeicConversionState["status"], StatusLine> = {
  idle: { text: "Ready to convert", tone: "text-gray-500" },
  discovering: { text: "Discovering HEIC files...", tone: "text-blue-600" },
  converting: { text: "Converting files...", tone: "text-blue-600" },
  success: { text: "Conversion completed successfully", tone: "text-green-600" },
  warning: { text: "Conversion completed with failures", tone: "text-amber-600" },
  error: { text: "Conversion failed", tone: "text-red-600" },
  cancelled: { text: "Conversion cancelled", tone: "text-orange-600" },
};

const BUSY = ["discovering"] as const;

const TEST_IDS = {
  card: "heic-progress-card",
  status: "heic-status-line",
  percent: "heic-progress",
  tilePrefix: "heic-stat-",
  error: "heic-card-error",
  message: "heic-card-message",
};

export function HeicConversionProgressCard({ state, ...actions }: RunCardProps<HeicConversionState>) {
  const { status, conversionStartTime, totalFiles, filesCompleted, finalStats } = state;
  // Recomputed when the run's counts or status change, not on a clock.
  const timing = useMemo(
    () =>
      status === "converting" && conversionStartTime !== undefined && totalFiles > 0
        ? rateAndEta(conversionStartTime, filesCompleted, totalFiles, Date.now())
        : null,
    [status, conversionStartTime, totalFiles, filesCompleted],
  );
  const stats = finalStats && {
    tiles: [
      { label: "Successful", value: finalStats.successful, tone: "border-green-200 bg-green-50 text-green-800" },
      { label: "Failed", value: finalStats.failed, tone: "border-red-200 bg-red-50 text-red-800" },
      { label: "Skipped", value: finalStats.skipped, tone: "border-amber-200 bg-amber-50 text-amber-800" },
      { label: "Total Files", value: finalStats.total_files, tone: "border-blue-200 bg-blue-50 text-blue-800" },
    ],
    detail: (
      <div className="rounded-md border p-3 text-sm">
        <div className="font-medium">Size Comparison</div>
        <div className="text-muted-foreground" data-testid="heic-size-comparison">
          Input: {formatFileSize(finalStats.total_input_size)} → Output: {formatFileSize(finalStats.total_output_size)}
        </div>
      </div>
    ),
  };

  return (
    <RunProgressCard
      title="Conversion Progress"
      state={state}
      lines={STATUS_LINES}
      running="converting"
      busy={BUSY}
      cancelledIcon={Ban}
      fill="bg-primary"
      timing={timing}
      stats={stats}
      statsOnError={!!finalStats}
      testIds={TEST_IDS}
      {...actions}
    />
  );
}
