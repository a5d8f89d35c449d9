// The settings methods the settings screen calls on the page's service object, and its form of
// the app record. The records themselves come from generated/commands.ts.

import type { AppSettings, EnhancedCompressionConfig, ThreadingMode, UploadConfig } from "@/generated/commands";
import type { ThreadingPresetRecord } from "@/types";

/** The app record as the form edits it: a retention missing from the store shows its default. */
export type AppSettingsForm = AppSettings & { cleanup_retention_days: number };

/** The settings methods of the page's service object that this screen calls. */
export interface SettingsService {
  loadCompressionSettings(): Promise<EnhancedCompressionConfig>;
  saveCompressionSettings(config: EnhancedCompressionConfig): Promise<void>;
  loadUploadSettings(): Promise<UploadConfig>;
  saveUploadSettings(config: UploadConfig): Promise<void>;
  loadAppSettings(): Promise<AppSettings>;
  saveAppSettings(settings: AppSettings): Promise<void>;
  getThreadingPresets(): Promise<ThreadingPresetRecord[]>;
  applyThreadingPreset(mode: ThreadingMode, threads?: number): Promise<EnhancedCompressionConfig>;
  getUploadThreadingPresets(): Promise<ThreadingPresetRecord[]>;
  applyUploadThreadingPreset(mode: ThreadingMode, uploads?: number): Promise<UploadConfig>;
  resetAllSettings(): Promise<void>;
}
