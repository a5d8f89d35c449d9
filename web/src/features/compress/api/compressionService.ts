import type {
  AppSettings,
  CompressionResult,
  EnhancedCompressionConfig,
  FileDiscoveryResult,
  ThreadingMode,
  UploadConfig,
} from "@/generated/commands";
import { invokeOrThrow } from "@/lib/invokeOrThrow";
import { errorText, invoke, type CommandArgs } from "@/lib/native";
import { formatFileSize } from "@/lib/fileSize";
import type { ThreadingPresetRecord } from "@/types";

type PresetRow = [ThreadingMode, string, number];

function toPresetRecords(rows: PresetRow[]): ThreadingPresetRecord[] {
  return rows.map(([type, description, concurrency]) => ({ type, description, concurrency }));
}

/** The page's service object for the settings, discovery, compression and purge commands. */
export class CompressionService {
  async saveCompressionSettings(config: EnhancedCompressionConfig): Promise<void> {
    await invokeOrThrow("save_compression_settings", "Failed to save compression settings: ", { config });
  }

  loadCompressionSettings(): Promise<EnhancedCompressionConfig> {
    return invokeOrThrow("load_compression_settings", "Failed to load compression settings: ");
  }

  async saveUploadSettings(config: UploadConfig): Promise<void> {
    await invokeOrThrow("save_upload_settings", "Failed to save upload settings: ", { config });
  }

  loadUploadSettings(): Promise<UploadConfig> {
    return invokeOrThrow("load_upload_settings", "Failed to load upload settings: ");
  }

  async saveAppSettings(settings: AppSettings): Promise<void> {
    await invokeOrThrow("save_app_settings", "Failed to save app settings: ", { settings });
  }

  loadAppSettings(): Promise<AppSettings> {
    return invokeOrThrow("load_app_settings", "Failed to load app settings: ");
  }

  getSystemInfo(): Promise<AppSettings> {
    return invokeOrThrow("get_system_info", "Failed to get system info: ");
  }

  async getThreadingPresets(): Promise<ThreadingPresetRecord[]> {
    return toPresetRecords(
      (await invokeOrThrow("get_threading_presets", "Failed to get threading presets: ")) as PresetRow[],
    );
  }

  applyThreadingPreset(mode: ThreadingMode, threads?: number): Promise<EnhancedCompressionConfig> {
    const args: CommandArgs<"apply_threading_preset"> = { threadingMode: mode };
    if (threads) args.maxThreads = threads;
    return invokeOrThrow("apply_threading_preset", "Failed to apply threading preset: ", args);
  }

  async getUploadThreadingPresets(): Promise<ThreadingPresetRecord[]> {
    return toPresetRecords(
      (await invokeOrThrow("get_upload_threading_presets", "Failed to get upload threading presets: ")) as PresetRow[],
    );
  }

  applyUploadThreadingPreset(mode: ThreadingMode, uploads?: number): Promise<UploadConfig> {
    const args: CommandArgs<"apply_upload_threading_preset"> = { threadingMode: mode };
    if (uploads) args.maxUploads = uploads;
    return invokeOrThrow("apply_upload_threading_preset", "Failed to apply upload threading preset: ", args);
  }

  async resetAllSettings(): Promise<void> {
    await invokeOrThrow("reset_all_settings", "Failed to reset settings: ");
  }

  discoverFiles(directory: string): Promise<FileDiscoveryResult> {
    return invokeOrThrow("discover_files", "Failed to discover files: ", { directory });
  }

  compressFolderFast(discovery: FileDiscoveryResult, outputFolder: string): Promise<CompressionResult> {
    return invokeOrThrow("compress_folder_fast", "Failed to compress folder: ", {
      fileDiscovery: discovery,
      outputFolder,
    });
  }

  async cancelCompression(): Promise<void> {
    await invokeOrThrow("cancel_compression", "Failed to cancel compression: ");
  }

  /** Starts the purge of old history records; a failure only reaches the console. */
  async triggerLoginCleanup(): Promise<void> {
    try {
      await invoke("trigger_login_cleanup");
    } catch (error) {
      console.error("Login data cleanup failed:", errorText(error));
    }
  }

  formatFileSize(bytes: number): string {
    return formatFileSize(bytes);
  }
}

/** The page's single instance. */
export const compressionService = new CompressionService();
