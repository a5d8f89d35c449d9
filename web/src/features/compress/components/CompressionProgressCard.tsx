import { AlertCircle, CheckCircle2, Clock, Loader2, XCircle } from "lucide-react";
import { useMemo } from "react";
import { FilesProgress } from "@/components/RunPanels";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { cn } from "@/lib/cn";
import { formatFileSize } from "@/lib/fileSize";
import { rateAndEta, type CompressionState } from "../state/compressionLogic";

const STATUS: Record<CompressionState["status"], { text: string; colour: string }> = {
  compressing: { text: "Compressing files...", colour: "text-blue-600" },
  success: { text: "Compression completed successfully", colour: "text-green-600" },
  error: { text: "Compression failed", colour: "text-red-600" },
  cancelled: { text: "Compression cancelled", colour: "text-orange-600" },
  idle: { text: "Ready to compress", colour: "text-gray-600" },
};

function StatusIcon({ status }: { status: CompressionState["status"] }) {
  switch (status) {
    case "compressing":
      return <Loader2 className="size-5 animate-spin text-blue-600" />;
    case "success":
      return <CheckCircle2 className="size-5 text-green-600" />;
    case "error":
      return <XCircle className="size-5 text-red-600" />;
    case "cancelled":
      return <AlertCircle className="size-5 text-orange-600" />;
    default:
      return <Clock className="size-5 text-gray-600" />;
  }
}

function Tile({ label, value, className }: { label: string; value: number; className: string }) {
  return (
    <div className={cn("rounded-lg p-3 text-center", className)}>
      <p className="text-2xl font-bold">{value}</p>
      <p className="text-xs">{label}</p>
    </div>
  );
}

export interface CompressionProgressCardProps {
  state: CompressionState;
  onCancel: () => void;
  onReset: () => void;
}

export function CompressionProgressCard({ state, onCancel, onReset }: CompressionProgressCardProps) {
  const { status, compressionStartTime, totalFiles, filesCompleted, finalStats } = state;
  const timing = useMemo(
    () => rateAndEta({ status, compressionStartTime, totalFiles, filesCompleted, progress: 0 }, Date.now()),
    [status, compressionStartTime, totalFiles, filesCompleted],
  );
  const compressing = status === "compressing";
  const showStats = finalStats && (status === "success" || status === "cancelled");

  return (
    <Card data-testid="compression-progress">
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <StatusIcon status={status} />
          Compression Progress
        </CardTitle>
        <p className={cn("text-sm", STATUS[status].colour)} data-testid="compression-status">
          {STATUS[status].text}
        </p>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">
        {compressing && (
          <FilesProgress
            progress={state.progress}
            filesCompleted={filesCompleted}
            totalFiles={totalFiles}
            fill="bg-blue-600"
            countTestId="compression-count"
            timing={
              timing && (
                <span className="flex gap-3">
                  <span data-testid="compression-rate">{timing.rate}</span>
                  <span data-testid="compression-eta">ETA {timing.eta}</span>
                </span>
              )
            }
          />
        )}
        {showStats && (
          <div className="flex flex-col gap-3" data-testid="compression-stats">
            <div className="grid grid-cols-3 gap-2">
              <Tile label="Successful" value={finalStats.successful} className="bg-green-50 text-green-700" />
              <Tile label="Failed" value={finalStats.failed} className="bg-red-50 text-red-700" />
              <Tile label="Total Files" value={finalStats.total_files} className="bg-blue-50 text-blue-700" />
            </div>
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
                Saved{" "}
                {formatFileSize(Math.max(0, finalStats.total_original_size - finalStats.total_compressed_size))} of
                storage space
              </p>
            </div>
          </div>
        )}
        {state.error && (
          <div className="rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-800">
            <p className="font-medium">Error</p>
            <p>{state.error}</p>
          </div>
        )}
        {state.message && !state.error && !compressing && (
          <div className="rounded-md border border-green-200 bg-green-50 p-3 text-sm text-green-800">
            <p className="font-medium">Success</p>
            <p>{state.message}</p>
          </div>
        )}
        <div className="flex justify-end gap-2">
          {compressing && (
            <Button variant="destructive" onClick={onCancel}>
              Cancel
            </Button>
          )}
          {(status === "success" || status === "error" || status === "cancelled") && (
            <Button variant="outline" onClick={onReset}>
              Reset
            </Button>
          )}
        </div>
      </CardContent>
    </Card>
  );
}
