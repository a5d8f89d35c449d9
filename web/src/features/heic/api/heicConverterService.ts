import type {
  HeicConversionBatchResult,
  HeicConversionConfig,
  HeicConversionRecord,
  HeicDiscoveryResult,
} from "@/generated/commands";
import { formatFileSize } from "@/lib/fileSize";
import { invokeOrThrow } from "@/lib/invokeOrThrow";
import { errorText, invoke } from "@/lib/native";

export const DEFAULT_HEIC_CONFIG: HeicConversionConfig = {
  quality: 0.85,
  parallel_conversions: 3,
  output_format: "jpeg",
};

const HEIC_ENDING = /\.(heic|heif)$/i;

/** "IMG_0001.HEIC" -> "IMG_0001.jpg" ("jpeg") or ".png" (any other format); other names unchanged. */
export function getOutputFileName(fileName: string, outputFormat: string): string {
  const extension = outputFormat === "jpeg" ? ".jpg" : ".png";
  return fileName.replace(HEIC_ENDING, extension);
}

/**
 * The page's service object for the HEIC commands: each method awaits one native command; a
 * failure is raised again with the method's prefix before the native text, or, for the two
 * lookups that have a fallback, logged as a warning and answered with the fallback.
 */
export class HeicConverterService {
  discoverHeicFiles(directory: string): Promise<HeicDiscoveryResult> {
    return invokeOrThrow("discover_heic_files", "Failed to discover HEIC files: ", { directory });
  }

  async getAlreadyConvertedFiles(inputFolder: string, outputFolder: string, inputFilePaths: string[]): Promise<string[]> {
    try {
      return await invoke("get_already_converted_heic_files", { inputFolder, outputFolder, inputFilePaths });
    } catch (error) {
      console.warn(`Failed to batch check conversion status: ${errorText(error)}`);
      return [];
    }
  }

  async loadConversionSettings(): Promise<HeicConversionConfig> {
    try {
      return await invoke("load_heic_conversion_settings");
    } catch (error) {
      console.warn("Failed to load HEIC conversion settings, using defaults:", errorText(error));
      return { ...DEFAULT_HEIC_CONFIG };
    }
  }

  async saveConversionSettings(config: HeicConversionConfig): Promise<void> {
    await invokeOrThrow("save_heic_conversion_settings", "Failed to save HEIC conversion settings: ", { config });
  }

  startConversionSession(
    inputFolder: string,
    outputFolder: string,
    totalFiles: number,
    config: HeicConversionConfig,
  ): Promise<string> {
    // Compact JSON with the keys in this order, as the history shows it.
    const text = JSON.stringify({
      quality: config.quality,
      parallel_conversions: config.parallel_conversions,
      output_format: config.output_format,
    });
    return invokeOrThrow("start_heic_conversion_session", "Failed to start conversion session: ", {
      inputFolder,
      outputFolder,
      totalFiles,
      config: text,
    });
  }

  async completeConversionSession(sessionId: string, result: HeicConversionBatchResult): Promise<void> {
    await invokeOrThrow("complete_heic_conversion_session", "Failed to complete conversion session: ", {
      sessionId,
      result,
    });
  }

  async cancelConversionSession(sessionId: string): Promise<void> {
    await invokeOrThrow("cancel_heic_conversion_session", "Failed to cancel conversion session: ", { sessionId });
  }

  /** Saves `data`; with `sourcePath`, the saved file carries the EXIF of that HEIC photo. */
  saveConvertedFile(
    outputFolder: string,
    relativePath: string,
    fileName: string,
    data: Uint8Array,
    sourcePath?: string,
  ): Promise<string> {
    return invokeOrThrow("save_heic_converted_file", "Failed to save converted file: ", {
      outputFolder,
      relativePath,
      fileName,
      data,
      sourcePath,
    });
  }

  async recordConversion(record: HeicConversionRecord): Promise<void> {
    await invokeOrThrow("record_heic_conversion", "Failed to record conversion: ", { record });
  }

  formatFileSize(bytes: number): string {
    return formatFileSize(bytes);
  }

  getOutputFileName(fileName: string, outputFormat: string): string {
    return getOutputFileName(fileName, outputFormat);
  }
}

/** The page's single instance. */
export const heicConverterService = new HeicConverterService();
