// The compress screen's rules as plain functions over its state record, so that the holder
// only wires them to the native calls, the events and the timers.
import type {
  CompressionProgress,
  CompressionResult,
  CompressionSummary,
  EnhancedCompressionConfig,
} from "@/generated/commands";
import { failureReasonLine } from "@/lib/failureReason";
import { formatFileSize } from "@/lib/fileSize";
import { countOf, noun } from "@/lib/plural";
import { filesRateAndEta, formatEta, summaryMessage, type RateAndEta } from "@/lib/progressText";

export interface CompressionState {
  status: "idle" | "compressing" | "success" | "warning" | "error" | "cancelled";
  progress: number;
  filesCompleted: number;
  totalFiles: number;
  message?: string;
  error?: string;
  finalStats?: CompressionSummary;
  /** Of the run's files, those an earlier run had compressed, from the run's answer. */
  skippedFiles?: number;
  /** Why the run's files failed, from its answer; it stays with the run's figures. */
  failureReason?: string;
  compressionStartTime?: number;
}

export const INITIAL_COMPRESSION: CompressionState = { status: "idle", progress: 0, filesCompleted: 0, totalFiles: 0 };

export const DEFAULT_COMPRESSION_CONFIG: EnhancedCompressionConfig = {
  threading_mode: "Balanced",
  jpeg_quality: 80,
  keep_metadata: true,
  progressive: false,
  max_concurrent_compression: 4,
};

export const SAME_FOLDER_ERROR =
  "Output folder cannot be the same as input folder. Please choose a different folder for compressed images.";
export const NO_FOLDERS_ERROR = "Please select both input and output folders and ensure files are discovered";
export const NO_JPEGS_ERROR = "No JPEG files found in the selected folder";

const trimSlashes = (path: string) => (path.length > 1 ? path.replace(/\/+$/, "") : path);

/**
 * True when the output folder is the input folder or lies below it. The input folder is read
 * with all its subfolders, so outputs written below it would be found and compressed again by
 * the next run, one folder deeper each time.
 */
export function outputInsideInput(input: string | null, output: string | null): boolean {
  if (!input || !output) return false;
  if (input === output) return true;
  const i = trimSlashes(input);
  const o = trimSlashes(output);
  return o === i || o.startsWith(i === "/" ? "/" : `${i}/`);
}


export function foundMessage(count: number, totalSize: number): string {
  return `Found ${count} JPEG ${noun(count, "file")} (${(totalSize / 1048576).toFixed(1)} MB) ready to compress`;
}

export const imagesWord = (n: number) => countOf(n, "image");

/**
 * The progress event applied to the state; the status and the lines stay as they are. A missing
 * figure reads as 0.
 */
export function applyProgress(state: CompressionState, payload: Partial<CompressionProgress>): CompressionState {
  const total = Math.max(0, Number(payload?.total_files) || 0);
  const done = Math.max(0, Number(payload?.files_completed) || 0);
  const completed = total > 0 ? Math.min(done, total) : 0;
  const progress = total > 0 ? Math.floor((completed / total) * 100 + 0.5) : 0;
  return { ...state, progress, filesCompleted: completed, totalFiles: total };
}

/**
 * The completion event applied to the state: it carries the statistics of the photos the run
 * finished. A run the user cancelled keeps its cancelled status and line; any other run ends
 * with its command's answer, which alone counts the files that failed or were skipped.
 */
export function applyComplete(
  state: CompressionState,
  stats: CompressionSummary,
  cancelled: boolean,
): CompressionState {
  if (cancelled) return { ...state, status: "cancelled", finalStats: stats };
  return { ...state, finalStats: stats };
}

const filesWord = (n: number) => countOf(n, "file");

/**
 * The run's answer applied to the state: a success when no file failed, a failure when no file
 * came through (compressed or found compressed before), else a warning with the failed count.
 */
export function applyResult(state: CompressionState, result: CompressionResult): CompressionState {
  const skipped = Math.min(result.skipped ?? 0, result.successful);
  const compressed = result.successful - skipped;
  const original = result.total_original_size;
  const finalStats: CompressionSummary = {
    total_files: result.total_files,
    successful: compressed,
    failed: result.failed,
    total_original_size: original,
    total_compressed_size: result.total_compressed_size,
    space_saved_percentage: original > 0 ? (result.space_saved / original) * 100 : 0,
  };
  const failureReason = failureReasonLine(result.failure_reason, result.failed);
  const ended = { ...state, progress: 100, finalStats, skippedFiles: skipped, failureReason };
  if (result.failed === 0)
    return { ...ended, status: "success", error: undefined, message: "Compression completed successfully" };
  if (result.successful === 0)
    return {
      ...ended,
      status: "error",
      message: undefined,
      error: `Compression failed: all ${filesWord(result.failed)} failed`,
    };
  return {
    ...ended,
    status: "warning",
    error: undefined,
    message: `Compression completed with ${filesWord(result.failed)} failed`,
  };
}

/** The heading and kind of the run's summary box, by how the run ended. */
export function summaryHeading(status: CompressionState["status"]): { heading: string; kind: "info" | "warning" | "error" } {
  if (status === "error") return { heading: "❌ Compression Failed", kind: "error" };
  if (status === "warning") return { heading: "⚠️ Compression Completed with Errors", kind: "warning" };
  return { heading: "🎉 Compression Complete!", kind: "info" };
}

export function summaryText(
  stats: CompressionSummary,
  skipped = 0,
  heading = "🎉 Compression Complete!",
  failureReason?: string,
): string {
  return summaryMessage(heading, [
    `Files processed: ${stats.successful}/${stats.total_files}`,
    ...(skipped > 0 ? [`Already compressed (skipped): ${skipped}`] : []),
    `Failed files: ${stats.failed}`,
    `Original size: ${formatFileSize(stats.total_original_size)}`,
    `Compressed size: ${formatFileSize(stats.total_compressed_size)}`,
    `Space saved: ${Math.round(stats.space_saved_percentage)}%`,
    ...(failureReason ? [failureReason] : []),
  ]);
}

export { formatEta, type RateAndEta };

/** The rate and ETA lines of a running compression, or null when they are not shown. */
export function rateAndEta(state: CompressionState, now: number): RateAndEta | null {
  if (state.status !== "compressing" || !state.compressionStartTime || !state.totalFiles) return null;
  return filesRateAndEta(state.compressionStartTime, state.filesCompleted, state.totalFiles, now);
}
