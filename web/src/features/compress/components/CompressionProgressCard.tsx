import { useMemo } from "react";
import { RunProgressCard, type RunCardProps, type StatusLine } from "@/components/RunProgressCard";
import { formatFileSize } from "@/lib/fileSize";
import { rateAndEta, type CompressionState } from "../state/compressionLogic";

const STATUS: Record<CompressionState["status"], StatusLine> = {
  compressing: { text: "Compressing files...", tone: "text-blue-600" },
  success: { text: "Compression completed successfully", tone: "text-green-600" },
  warning: { text: "Compression completed with failures", tone: "text-amber-600" },
  error: { text: "Compression failed", tone: "text-red-600" },
  cancelled: { text: "Compression cancelled", tone: "text-orange-600" },
  idle: { text: "Ready to compress", tone: "text-gray-600" },
};

const TEST_IDS = {
  card: "compression-progress",
  status: "compression-status",
  count: "compression-count",
  rate: "compression-rate",
  eta: "compression-eta",
  stats: "compression-stats",
  tilePrefix: "compression-",
  error: "compression-error",
  message: "compression-message",
};

export type CompressionProgressCardProps = RunCardProps<CompressionState>;

export function CompressionProgressCard({ state, ...actions }: CompressionProgressCardProps) {
  const { status, compressionStartTime, totalFiles, filesCompleted, finalStats, skippedFiles = 0 } = state;
  const timing = useMemo(
    () => rateAndEta({ status, compressionStartTime, totalFiles, filesCompleted, progress: 0 }, Date.now()),
    [status, compressionStartTime, totalFiles, filesCompleted],
  );
  const stats = finalStats && {
    tiles: [
      { label: "Successful", value: finalStats.successful, tone: "border-transparent bg-green-50 text-green-700" },
      { label: "Failed", value: finalStats.failed, tone: "border-transparent bg-red-50 text-red-700" },
      ...(skippedFiles > 0
        ? [{ label: "Already Compressed", value: skippedFiles, tone: "border-transparent bg-amber-50 text-amber-700" }]
        : []),
      { label: "Total Files", value: finalStats.total_files, tone: "border-transparent bg-blue-50 text-blue-700" },
    ],
    detail: (
      <div className="rounded-lg bg-purple-50 p-3 text-purple-800">
        <div className="flex items-center justify-between">
          <span className="text-sm font-medium">Space Saved</span>
          <span className="text-xl font-bold">{Math.round(finalStats.space_saved_percentage)}%</span>
        </div>
        <p className="text-xs">
          Original: {formatFileSize(finalStats.total_original_size)} → Compressed:{" "}
          {formatFileSize(finalStats.total_compressed_size)}
        </p>
        <p className="text-xs">
          Saved {formatFileSize(Math.max(0, finalStats.total_original_size - finalStats.total_compressed_size))} of
          storage space
        </p>
      </div>
    ),
  };

  return (
    <RunProgressCard
      title="Compression Progress"
      state={state}
      lines={STATUS}
      running="compressing"
      fill="bg-blue-600"
      timing={timing}
      stats={stats}
      statsOnError
      testIds={TEST_IDS}
      {...actions}
    />
  );
}
