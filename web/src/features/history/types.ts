// The history records as the page reads them from the history commands.

export type OperationType = "compression" | "upload" | "heic_conversion" | "large_upload";
export type SessionStatus = "running" | "completed" | "failed" | "cancelled";
export type FileStatus = "success" | "failed" | "skipped";

export interface OperationSession {
  session_id: string;
  operation_type: OperationType | string;
  event_id?: string | null;
  start_timestamp: number;
  end_timestamp?: number | null;
  status: SessionStatus | string;
  total_files: number;
  successful_files: number;
  failed_files: number;
  skipped_files: number;
  input_folder?: string | null;
  output_folder?: string | null;
  config?: string | null;
  metadata?: string | null;
}

/** A file record; its row id is not read by the page. */
export interface OperationFile {
  session_id: string;
  file_name: string;
  file_path: string;
  status: FileStatus | string;
  reason?: string | null;
  error_message?: string | null;
  original_size?: number | null;
  processed_size?: number | null;
  timestamp?: number;
}

export interface CollectFilesResult {
  copied: number;
  not_found: number;
  failed: number;
  not_found_files: string[];
  failed_files: string[];
  destination_folder: string;
}

/** The type buttons of the history screen; HEIC conversions are listed under "all" only. */
export type TypeFilter = "all" | "upload" | "large_upload" | "compression";

/** The status buttons of the session's file table. */
export type FileFilter = "all" | FileStatus;
