// The settings records as the settings screen edits them, and the service it edits them through.

export type ThreadingMode = "Conservative" | "Balanced" | "Aggressive" | "Custom";

export interface CompressionSettings {
  threading_mode: ThreadingMode | string;
  jpeg_quality: number;
  keep_metadata: boolean;
  progressive: boolean;
  max_concurrent_compression: number;
}

export interface UploadSettings {
  threading_mode: ThreadingMode | string;
  max_concurrent_uploads: number;
  retry_attempts: number;
  retry_delay_ms: number;
}

export interface AppSettingsRecord {
  cpu_cores: number;
  max_concurrent_operations: number;
  cleanup_retention_days: number;
}

export interface PresetCard {
  type: ThreadingMode;
  description: string;
  concurrency: number;
}

/** The settings methods of the page's service object that this screen calls. */
export interface SettingsService {
  loadCompressionSettings(): Promise<CompressionSettings>;
  saveCompressionSettings(config: CompressionSettings): Promise<void>;
  loadUploadSettings(): Promise<UploadSettings>;
  saveUploadSettings(config: UploadSettings): Promise<void>;
  loadAppSettings(): Promise<AppSettingsRecord>;
  saveAppSettings(settings: AppSettingsRecord): Promise<void>;
  getThreadingPresets(): Promise<PresetCard[]>;
  applyThreadingPreset(mode: ThreadingMode, threads?: number): Promise<CompressionSettings>;
  getUploadThreadingPresets(): Promise<PresetCard[]>;
  applyUploadThreadingPreset(mode: ThreadingMode, uploads?: number): Promise<UploadSettings>;
  resetAllSettings(): Promise<void>;
}
