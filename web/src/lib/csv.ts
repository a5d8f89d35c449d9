import { errorText, message, saveDialog, writeTextFile } from "@/lib/native";
import type { OperationFile, OperationSession, SkippedFileInfo } from "@/generated/commands";

export const SAVE_CANCELLED = "Save cancelled by user";

export type ExportResult = { success: true; path: string } | { success: false; error: string };

export interface SkippedFilesContext {
  totalFilesScanned?: number;
  validFilesCount?: number;
  folderPath?: string;
}

export type StatusFilter = "all" | "failed" | "skipped";

/** One CSV field: quoted, with inner quotes doubled, when it holds a comma, quote or line break. */
export function escapeCsvField(value: string): string {
  return /[",\n\r]/.test(value) ? `"${value.replace(/"/g, '""')}"` : value;
}

const row = (fields: string[]) => fields.map(escapeCsvField).join(",");

/** ISO 8601 in UTC with milliseconds, e.g. 2025-03-04T05:06:07.089Z. */
function iso(ms: number): string {
  return new Date(ms).toISOString();
}

/** The file-name stamp of an ISO time: ":" and "." become "-", cut to 19 characters. */
export function fileStamp(isoText: string): string {
  return isoText.replace(/[:.]/g, "-").slice(0, 19);
}

export function buildSkippedFilesCsv(files: SkippedFileInfo[], context: SkippedFilesContext, now = Date.now()): string {
  const lines = ["# Skipped Files Report", `# Generated: ${iso(now)}`];
  if (context.folderPath) lines.push(`# Folder: ${context.folderPath}`);
  if (context.totalFilesScanned !== undefined && context.totalFilesScanned !== null)
    lines.push(`# Total Files Scanned: ${context.totalFilesScanned}`);
  if (context.validFilesCount !== undefined && context.validFilesCount !== null)
    lines.push(`# Valid Files Found: ${context.validFilesCount}`);
  lines.push(`# Skipped Files: ${files.length}`, "", "File Name,Relative Path,Reason");
  for (const f of files) lines.push(row([f.file_name, f.relative_path, f.reason]));
  return lines.join("\n");
}

function reasonField(file: OperationFile): string {
  if (file.status === "failed") return file.error_message || "Unknown error";
  if (file.status === "skipped") return file.reason || "Unknown reason";
  return "";
}

const size = (n: number | null | undefined) => (n === undefined || n === null ? "" : String(n));

export function buildOperationFilesCsv(files: OperationFile[], session: OperationSession, now = Date.now()): string {
  const ended = session.end_timestamp ? session.end_timestamp : undefined;
  const lines = [
    "# Operation Files Report",
    `# Generated: ${iso(now)}`,
    `# Session ID: ${session.session_id}`,
    `# Operation: ${session.operation_type}`,
  ];
  if (session.event_id) lines.push(`# Event ID: ${session.event_id}`);
  lines.push(`# Started: ${iso(session.start_timestamp * 1000)}`);
  lines.push(`# Ended: ${ended !== undefined ? iso(ended * 1000) : "N/A"}`);
  // Math.round rounds halves up, as the report's minutes do.
  lines.push(
    `# Duration: ${ended !== undefined ? `${Math.round((ended - session.start_timestamp) / 60)} minutes` : "N/A"}`,
  );
  lines.push(
    `# Status: ${session.status}`,
    `# Total Files: ${session.total_files}`,
    `# Successful: ${session.successful_files}`,
    `# Failed: ${session.failed_files}`,
    `# Skipped: ${session.skipped_files}`,
  );
  if (session.input_folder) lines.push(`# Input Folder: ${session.input_folder}`);
  if (session.output_folder) lines.push(`# Output Folder: ${session.output_folder}`);
  lines.push("", "File Name,File Path,Status,Reason/Error,Original Size (bytes),Processed Size (bytes)");
  for (const f of files) {
    lines.push(
      [
        escapeCsvField(f.file_name),
        escapeCsvField(f.file_path),
        f.status,
        escapeCsvField(reasonField(f)),
        size(f.original_size),
        size(f.processed_size),
      ].join(","),
    );
  }
  return lines.join("\n");
}

async function saveReport(defaultPath: string, build: () => string, consoleText: string): Promise<ExportResult> {
  try {
    const path = await saveDialog({ defaultPath, filters: [{ name: "CSV Files", extensions: ["csv"] }] });
    if (!path) return { success: false, error: SAVE_CANCELLED };
    await writeTextFile(path, build());
    return { success: true, path };
  } catch (error) {
    console.error(consoleText, errorText(error));
    return { success: false, error: errorText(error) };
  }
}

export function exportSkippedFiles(files: SkippedFileInfo[], context: SkippedFilesContext): Promise<ExportResult> {
  const now = Date.now();
  return saveReport(
    `skipped-files-${fileStamp(iso(now))}.csv`,
    () => buildSkippedFilesCsv(files, context, now),
    "Error exporting skipped files:",
  );
}

export function exportOperationFiles(
  files: OperationFile[],
  session: OperationSession,
  filter: StatusFilter,
): Promise<ExportResult> {
  const now = Date.now();
  const status = filter === "all" ? "" : `${filter}-`;
  return saveReport(
    `operation-${session.operation_type}-${status}${fileStamp(iso(now))}.csv`,
    () => buildOperationFilesCsv(files, session, now),
    "Error exporting operation files:",
  );
}

/**
 * Runs one export and tells the user how it went in a message box: success, failure with its
 * text, nothing when the save dialog was cancelled. A failure to show a box is dropped.
 */
export async function exportWithMessages(run: () => Promise<ExportResult>): Promise<void> {
  try {
    const result = await run();
    if (result.success) {
      await message(`CSV file exported successfully!\n\nSaved to: ${result.path}`, { title: "Export Successful", kind: "info" });
    } else if (result.error !== SAVE_CANCELLED) {
      await message(`Failed to export CSV: ${result.error}`, { title: "Export Failed", kind: "error" });
    }
  } catch (error) {
    console.error("Export error:", errorText(error));
    await message(`Failed to export CSV: ${errorText(error)}`, { title: "Export Failed", kind: "error" }).catch(
      () => {},
    );
  }
}
