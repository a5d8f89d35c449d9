// Records that cross the invoke boundary, with the field names the native side uses.

export type ThreadingMode = "Conservative" | "Balanced" | "Aggressive" | "Custom";

export interface EnhancedCompressionConfig {
  threading_mode: ThreadingMode | string;
  jpeg_quality: number;
  keep_metadata: boolean;
  progressive: boolean;
  max_concurrent_compression: number;
}

export interface UploadConfig {
  threading_mode: ThreadingMode | string;
  max_concurrent_uploads: number;
  retry_attempts: number;
  retry_delay_ms: number;
}

export interface AppSettings {
  cpu_cores: number;
  max_concurrent_operations: number;
  cleanup_retention_days: number;
}

export interface ThreadingPresetRecord {
  type: ThreadingMode;
  description: string;
  concurrency: number;
}

export interface FileInfoV2 {
  absolute_path: string;
  relative_path: string;
  file_name: string;
  size: number;
}

export interface SkippedFileInfo {
  file_name: string;
  relative_path: string;
  reason: string;
}

export interface FileDiscoveryResult {
  files: FileInfoV2[];
  total_count: number;
  jpeg_count: number;
  total_size: number;
  skipped_files: SkippedFileInfo[];
  total_files_scanned: number;
}

/** The object-store configuration built at sign-in and handed to the upload commands as JSON text. */
export interface R2Config {
  endpoint: string;
  bucket: string;
  access_key: string;
  secret_key: string;
  session_token: string;
  folder: string;
}

export interface TemporaryCredentials {
  accessKeyId: string;
  secretAccessKey: string;
  sessionToken: string;
}

export interface DownloadTokenSet {
  bucket: string;
  paths: string[];
  token: { result?: TemporaryCredentials };
}

export interface DownloadTokens {
  raw_images?: DownloadTokenSet;
  processed_images?: DownloadTokenSet;
}

export interface UploaderLoginReply {
  success: boolean;
  message?: string;
  result: TemporaryCredentials;
  event_info?: { event_name?: string; event_date?: string };
  download_tokens?: DownloadTokens;
}

export interface AuthConfig {
  config: R2Config;
  eventId: string;
  eventName?: string;
  eventDate?: string;
}

export type OperationType = "compression" | "upload" | "heic_conversion" | "large_upload";

export interface OperationSession {
  session_id: string;
  operation_type: OperationType | string;
  event_id?: string | null;
  start_timestamp: number;
  end_timestamp?: number | null;
  status: string;
  total_files: number;
  successful_files: number;
  failed_files: number;
  skipped_files: number;
  input_folder?: string | null;
  output_folder?: string | null;
  config?: string | null;
  metadata?: string | null;
}

export interface OperationFile {
  id?: number;
  session_id: string;
  file_name: string;
  file_path: string;
  status: string;
  reason?: string | null;
  error_message?: string | null;
  original_size?: number | null;
  processed_size?: number | null;
  timestamp?: number;
}
