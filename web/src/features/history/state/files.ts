import type { OperationFile } from "@/generated/commands";
import type { FileFilter } from "../types";

export interface FileCounts {
  all: number;
  failed: number;
  skipped: number;
  success: number;
}

/** Counts over all records of the session, whatever the table shows. */
export function countFiles(files: OperationFile[]): FileCounts {
  const counts: FileCounts = { all: files.length, failed: 0, skipped: 0, success: 0 };
  for (const f of files) {
    if (f.status === "failed" || f.status === "skipped" || f.status === "success") counts[f.status] += 1;
  }
  return counts;
}

/** The records of one status ("all" keeps every record), in their order. */
export function filesWithStatus(files: OperationFile[], status: FileFilter): OperationFile[] {
  return status === "all" ? files : files.filter((f) => f.status === status);
}

/** The table's view: the status filter, then the search text (trimmed, any case) in name or path. */
export function filterFiles(files: OperationFile[], status: FileFilter, search: string): OperationFile[] {
  const byStatus = filesWithStatus(files, status);
  const needle = search.trim().toLowerCase();
  if (!needle) return byStatus;
  return byStatus.filter(
    (f) => f.file_name.toLowerCase().includes(needle) || f.file_path.toLowerCase().includes(needle),
  );
}

/** The reason column: the error message when there is one, else the reason, else nothing. */
export function reasonText(file: OperationFile): string {
  return file.error_message || file.reason || "";
}

/** The key of a row's copy mark. */
export function rowKey(file: OperationFile, index: number): string {
  return `${file.file_path}|${file.status}|${index}`;
}

/** The message box after a collection. */
export function collectSummary(result: { copied: number; not_found: number; failed: number }) {
  let text = `Copied ${result.copied} file(s) to folder.`;
  if (result.not_found > 0) text += ` ${result.not_found} file(s) no longer exist.`;
  if (result.failed > 0) text += ` ${result.failed} file(s) failed to copy.`;
  const partial = result.failed > 0 || result.not_found > 0;
  return {
    text,
    title: partial ? "Partially Completed" : "Collection Complete",
    kind: result.failed > 0 ? ("warning" as const) : ("info" as const),
  };
}
