// The HEIC screen's pure rules: the settings' ranges and its texts.
import type { HeicConversionBatchResult, HeicConversionConfig } from "@/generated/commands";
import { DEFAULT_HEIC_CONFIG } from "../api/heicConverterService";
import { formatFileSize } from "@/lib/fileSize";
import { countOf, noun } from "@/lib/plural";
import { summaryMessage } from "@/lib/progressText";

/** The progress card's rate and ETA texts, from the run's start time and the files finished. */
export { formatEta, filesRateAndEta as rateAndEta } from "@/lib/progressText";

/** Files per batch, 1 to 6 (a stored 0 would never finish a run). */
export function clampParallel(value: number): number {
  if (!Number.isFinite(value)) return DEFAULT_HEIC_CONFIG.parallel_conversions;
  return Math.min(6, Math.max(1, Math.round(value)));
}

/** Encoder quality, 0.10 to 1.00. */
export function clampQuality(value: number): number {
  if (!Number.isFinite(value)) return DEFAULT_HEIC_CONFIG.quality;
  return Math.min(1, Math.max(0.1, value));
}

/** Stored settings as the screen takes them: both numbers within the sliders' ranges. */
export function clampConfig(config: HeicConversionConfig): HeicConversionConfig {
  return {
    quality: clampQuality(config.quality),
    parallel_conversions: clampParallel(config.parallel_conversions),
    output_format: typeof config.output_format === "string" ? config.output_format : DEFAULT_HEIC_CONFIG.output_format,
  };
}

/** The text form of a failure as the screen shows it: "Error: {message}" for raised errors. */
export function failureText(error: unknown): string {
  if (error instanceof Error) return `Error: ${error.message}`;
  return String(error);
}


export function foundLine(count: number, totalSize: number): string {
  return `Found ${count} HEIC ${noun(count, "file")} (${(totalSize / 1048576).toFixed(1)} MB) ready to convert`;
}

export function filterLine(toConvert: number, toSkip: number): string {
  return `${countOf(toConvert, "file")} to convert, ${toSkip} already converted (will be skipped)`;
}

/**
 * How a finished run ends: a success when no file failed, a failure when none was converted,
 * else a warning; with its lines and its summary box's heading and kind.
 */
export function conversionEnding(result: HeicConversionBatchResult): {
  status: "success" | "warning" | "error";
  lines: { message?: string; error?: string };
  heading: string;
  kind: "info" | "warning" | "error";
} {
  if (result.failed === 0)
    return {
      status: "success",
      lines: { message: "Conversion completed successfully", error: undefined },
      heading: "🎉 HEIC Conversion Complete!",
      kind: "info",
    };
  if (result.successful === 0)
    return {
      status: "error",
      lines: { message: undefined, error: `Conversion failed: all ${countOf(result.failed, "file")} failed` },
      heading: "❌ HEIC Conversion Failed",
      kind: "error",
    };
  return {
    status: "warning",
    lines: { message: `Conversion completed with ${countOf(result.failed, "file")} failed`, error: undefined },
    heading: "⚠️ HEIC Conversion Completed with Errors",
    kind: "warning",
  };
}

export function summaryText(
  result: HeicConversionBatchResult,
  heading = "🎉 HEIC Conversion Complete!",
  failureReason?: string,
): string {
  return summaryMessage(heading, [
    `Files converted: ${result.successful}/${result.total_files}`,
    `Failed files: ${result.failed}`,
    `Skipped (already converted): ${result.skipped}`,
    `Total input size: ${formatFileSize(result.total_input_size)}`,
    `Total output size: ${formatFileSize(result.total_output_size)}`,
    ...(failureReason ? [failureReason] : []),
  ]);
}

