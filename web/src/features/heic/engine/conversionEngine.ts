// The conversion engine of the HEIC screen: batches of `parallel_conversions` files, each read
// through the file facility, checked, decoded and re-encoded in the page, saved and recorded
// through the native commands; progress goes to the screen after each batch. The save names
// the source file, whose EXIF the native side carries into the new file.
import type {
  FileInfoV2,
  HeicConversionBatchResult,
  HeicConversionConfig,
  HeicConversionRecord,
} from "@/generated/commands";
import { errorText, readFile } from "@/lib/native";
import { getOutputFileName, heicConverterService, type HeicConverterService } from "../api/heicConverterService";
import { clampParallel } from "../state/rules";
import { convertHeic, isHeic, type TargetType } from "./heicDecoder";

export const NOT_HEIC = "File is not a valid HEIC/HEIF image";

export type ConversionOutcome = { success: true; outputSize: number } | { success: false; error: string };

/** What the engine needs from the page; tests give their own. */
export interface EngineDeps {
  service: Pick<HeicConverterService, "saveConvertedFile" | "recordConversion">;
  readFile: (path: string) => Promise<Uint8Array>;
  convert: (bytes: Uint8Array, type: TargetType, quality: number) => Promise<Uint8Array>;
  /** Milliseconds since the Unix epoch. */
  now: () => number;
}

export const pageEngineDeps: EngineDeps = {
  service: heicConverterService,
  readFile,
  convert: convertHeic,
  now: () => Date.now(),
};

/** The screen's side of a run: its progress fields, and its stop request. */
export interface RunHooks {
  onProgress: (progress: { progress: number; filesCompleted: number; totalFiles: number }) => void;
  stopRequested: () => boolean;
  /** Told the reason of each file that failed, in the order the files were recorded. */
  onFileFailed?: (reason: string) => void;
}

/** Percent of the run finished, to the nearest integer (halves round up). */
export function progressPercent(completed: number, total: number): number {
  return total > 0 ? Math.round((completed / total) * 100) : 0;
}

/** `{output folder}/{relative path}/{name}`, without an empty relative part. */
export function outputFilePath(outputFolder: string, relativePath: string, fileName: string): string {
  return [outputFolder, relativePath, fileName].filter((part) => part !== "").join("/");
}

/** Converts one file; never raises: every failure becomes a failure outcome. */
export async function convertOneFile(
  file: FileInfoV2,
  outputFolder: string,
  config: HeicConversionConfig,
  deps: EngineDeps = pageEngineDeps,
): Promise<ConversionOutcome> {
  try {
    const bytes = await deps.readFile(file.absolute_path);
    if (!isHeic(bytes)) return { success: false, error: NOT_HEIC };
    const type: TargetType = config.output_format === "jpeg" ? "image/jpeg" : "image/png";
    const encoded = await deps.convert(bytes, type, config.quality);
    const name = getOutputFileName(file.file_name, config.output_format);
    await deps.service.saveConvertedFile(outputFolder, file.relative_path, name, encoded, file.absolute_path);
    return { success: true, outputSize: encoded.length };
  } catch (error) {
    return { success: false, error: errorText(error) };
  }
}

function conversionRecord(
  file: FileInfoV2,
  outcome: ConversionOutcome,
  run: { outputFolder: string; inputFolder: string; config: HeicConversionConfig; sessionId: string },
  now: number,
): HeicConversionRecord {
  const record: HeicConversionRecord = {
    id: `${run.sessionId}-${file.absolute_path}`,
    input_folder: run.inputFolder,
    output_folder: run.outputFolder,
    input_file_path: file.absolute_path,
    output_file_path: outputFilePath(
      run.outputFolder,
      file.relative_path,
      getOutputFileName(file.file_name, run.config.output_format),
    ),
    input_size: file.size,
    timestamp: Math.floor(now / 1000),
    success: outcome.success,
  };
  if (outcome.success) record.output_size = outcome.outputSize;
  else record.error_message = outcome.error;
  return record;
}

/**
 * Converts `files` in batches of `parallel_conversions`, all of a batch at once, each followed
 * by its record. The stop request is read before each batch: a batch in flight is finished,
 * saved and recorded; files never started count as neither successful nor failed.
 */
export async function runConversionBatches(
  files: FileInfoV2[],
  outputFolder: string,
  inputFolder: string,
  config: HeicConversionConfig,
  sessionId: string,
  hooks: RunHooks,
  deps: EngineDeps = pageEngineDeps,
): Promise<HeicConversionBatchResult> {
  const result: HeicConversionBatchResult = {
    total_files: files.length,
    successful: 0,
    failed: 0,
    skipped: 0,
    total_input_size: files.reduce((sum, f) => sum + f.size, 0),
    total_output_size: 0,
  };
  const run = { outputFolder, inputFolder, config, sessionId };
  const batchSize = clampParallel(config.parallel_conversions);
  let completed = 0;
  for (let start = 0; start < files.length && !hooks.stopRequested(); start += batchSize) {
    const batch = files.slice(start, start + batchSize);
    const outcomes = await Promise.all(
      batch.map(async (file) => {
        const outcome = await convertOneFile(file, outputFolder, config, deps);
        try {
          await deps.service.recordConversion(conversionRecord(file, outcome, run, deps.now()));
        } catch (error) {
          console.warn("Failed to record conversion:", errorText(error));
        }
        return outcome;
      }),
    );
    for (const outcome of outcomes) {
      if (outcome.success) {
        result.successful += 1;
        result.total_output_size += outcome.outputSize;
      } else {
        result.failed += 1;
        hooks.onFileFailed?.(outcome.error);
      }
      completed += 1;
    }
    hooks.onProgress({
      progress: progressPercent(completed, files.length),
      filesCompleted: completed,
      totalFiles: files.length,
    });
  }
  return result;
}
