// The compress screen's rules as plain functions over its state record, so that the holder
// only wires them to the native calls, the events and the timers.
import type { CompressionProgress, CompressionSummary, EnhancedCompressionConfig } from "@/generated/commands";
import { formatFileSize } from "@/lib/fileSize";
import { countOf, noun } from "@/lib/plural";
import { filesRateAndEta, formatEta, summaryMessage, type RateAndEta } from "@/lib/progressText";

export interface CompressionState {
  status: "idle" | "compressing" | "success" | "error" | "cancelled";
  progress: number;
  filesCompleted: number;
  totalFiles: number;
  message?: string;
  error?: string;
  finalStats?: CompressionSummary;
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
 * The completion event applied to the state. A run the user cancelled keeps its cancelled
 * status and line, and only takes the statistics of the photos it finished.
 */
export function applyComplete(
  state: CompressionState,
  stats: CompressionSummary,
  cancelled: boolean,
): CompressionState {
  if (cancelled) return { ...state, status: "cancelled", finalStats: stats };
  return { ...state, status: "success", progress: 100, finalStats: stats, message: "Compression completed successfully" };
}

export function summaryText(stats: CompressionSummary): string {
  return summaryMessage("🎉 Compression Complete!", [
    `Files processed: ${stats.successful}/${stats.total_files}`,
    `Failed files: ${stats.failed}`,
    `Original size: ${formatFileSize(stats.total_original_size)}`,
    `Compressed size: ${formatFileSize(stats.total_compressed_size)}`,
    `Space saved: ${Math.round(stats.space_saved_percentage)}%`,
  ]);
}

export { formatEta, type RateAndEta };

/** The rate and ETA lines of a running compression, or null when they are not shown. */
export function rateAndEta(state: CompressionState, now: number): RateAndEta | null {
  if (state.status !== "compressing" || !state.compressionStartTime || !state.totalFiles) return null;
  return filesRateAndEta(state.compressionStartTime, state.filesCompleted, state.totalFiles, now);
}
