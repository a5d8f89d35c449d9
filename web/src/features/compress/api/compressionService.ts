import type {
  AppSettings,
  CompressionResult,
  EnhancedCompressionConfig,
  FileDiscoveryResult,
  ThreadingMode,
  UploadConfig,
} from "@/generated/commands";
import {
  errorText,
  invoke,
  type CommandArgs,
  type CommandName,
  type CommandResult,
  type InvokeArgs,
} from "@/lib/native";
import { formatFileSize } from "@/lib/fileSize";
import type { ThreadingPresetRecord } from "@/types";

type PresetRow = [ThreadingMode, string, number];

function toPresetRecords(rows: PresetRow[]): ThreadingPresetRecord[] {
  return rows.map(([type, description, concurrency]) => ({ type, description, concurrency }));
}

/** The page's service object for the settings, discovery, compression and purge commands. */
export class CompressionService {
  /** One invoke whose failure becomes an error with the method's prefix before the native text. */
  private async call<K extends CommandName>(cmd: K, prefix: string, ...args: InvokeArgs<K>): Promise<CommandResult<K>> {
    try {
      return await invoke(cmd, ...args);
    } catch (error) {
      throw new Error(prefix + errorText(error));
    }
  }

  async saveCompressionSettings(config: EnhancedCompressionConfig): Promise<void> {
    await this.call("save_compression_settings", "Failed to save compression settings: ", { config });
  }

  loadCompressionSettings(): Promise<EnhancedCompressionConfig> {
    return this.call("load_compression_settings", "Failed to load compression settings: ");
  }

  async saveUploadSettings(config: UploadConfig): Promise<void> {
    await this.call("save_upload_settings", "Failed to save upload settings: ", { config });
  }

  loadUploadSettings(): Promise<UploadConfig> {
    return this.call("load_upload_settings", "Failed to load upload settings: ");
  }

  async saveAppSettings(settings: AppSettings): Promise<void> {
    await this.call("save_app_settings", "Failed to save app settings: ", { settings });
  }

  loadAppSettings(): Promise<AppSettings> {
    return this.call("load_app_settings", "Failed to load app settings: ");
  }

  getSystemInfo(): Promise<AppSettings> {
    return this.call("get_system_info", "Failed to get system info: ");
  }

  async getThreadingPresets(): Promise<ThreadingPresetRecord[]> {
    return toPresetRecords(
      (await this.call("get_threading_presets", "Failed to get threading presets: ")) as PresetRow[],
    );
  }

  applyThreadingPreset(mode: ThreadingMode, threads?: number): Promise<EnhancedCompressionConfig> {
    const args: CommandArgs<"apply_threading_preset"> = { threadingMode: mode };
    if (threads) args.maxThreads = threads;
    return this.call("apply_threading_preset", "Failed to apply threading preset: ", args);
  }

  async getUploadThreadingPresets(): Promise<ThreadingPresetRecord[]> {
    return toPresetRecords(
      (await this.call("get_upload_threading_presets", "Failed to get upload threading presets: ")) as PresetRow[],
    );
  }

  applyUploadThreadingPreset(mode: ThreadingMode, uploads?: number): Promise<UploadConfig> {
    const args: CommandArgs<"apply_upload_threading_preset"> = { threadingMode: mode };
    if (uploads) args.maxUploads = uploads;
    return this.call("apply_upload_threading_preset", "Failed to apply upload threading preset: ", args);
  }

  async resetAllSettings(): Promise<void> {
    await this.call("reset_all_settings", "Failed to reset settings: ");
  }

  discoverFiles(directory: string): Promise<FileDiscoveryResult> {
    return this.call("discover_files", "Failed to discover files: ", { directory });
  }

  compressFolderFast(discovery: FileDiscoveryResult, outputFolder: string): Promise<CompressionResult> {
    return this.call("compress_folder_fast", "Failed to compress folder: ", {
      fileDiscovery: discovery,
      outputFolder,
    });
  }

  async cancelCompression(): Promise<void> {
    await this.call("cancel_compression", "Failed to cancel compression: ");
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
