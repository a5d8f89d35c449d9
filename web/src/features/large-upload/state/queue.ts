// The large-upload queue as plain data: items keyed by path, the display order, the progress
// events applied to it and the figures derived from it. The holder keeps the state; everything
// here is pure so that it can be checked without a window.

import type { LargeUploadProgress, UploadFileEntry } from "@/generated/commands";
import { failureReasonLine, mostFrequentReason } from "@/lib/failureReason";
import { errorText } from "@/lib/native";

export type LargeUploadStatus = "queued" | "uploading" | "paused" | "cancelled" | "failed" | "completed";

export interface LargeUploadItem {
  path: string;
  name: string;
  size: number;
  relativePath: string;
  status: LargeUploadStatus | (string & {});
  progress: number;
  bytesUploaded: number;
  speed: number;
  partsCompleted: number;
  totalParts: number;
  error?: string;
  sessionId?: string;
}

export function newItem(entry: UploadFileEntry): LargeUploadItem {
  return {
    path: entry.path,
    name: entry.name,
    size: entry.size,
    relativePath: entry.relative_path || entry.name,
    status: "queued",
    progress: 0,
    bytesUploaded: 0,
    speed: 0,
    partsCompleted: 0,
    totalParts: 0,
  };
}

/** The queue with the entries whose path it does not hold yet appended, in their order. */
export function appendEntries(files: LargeUploadItem[], entries: UploadFileEntry[]): LargeUploadItem[] {
  const seen = new Set(files.map((f) => f.path));
  const added: LargeUploadItem[] = [];
  for (const entry of entries) {
    if (seen.has(entry.path)) continue;
    seen.add(entry.path);
    added.push(newItem(entry));
  }
  return added.length ? [...files, ...added] : files;
}

const RANK: Record<string, number> = { uploading: 0, paused: 1, queued: 2, failed: 3, completed: 4, cancelled: 5 };

/** The items as the queue card lists them: by status rank, the order of adding within a rank. */
export function displayOrder(files: LargeUploadItem[]): LargeUploadItem[] {
  const rank = (s: string) => RANK[s] ?? 9;
  return files
    .map((item, index) => ({ item, index }))
    .sort((a, b) => rank(a.item.status) - rank(b.item.status) || a.index - b.index)
    .map((x) => x.item);
}

/**
 * The queue after one "large-upload-progress" event (its file name is not read); an event for a
 * path not queued leaves it unchanged.
 */
export function applyProgress(files: LargeUploadItem[], e: Omit<LargeUploadProgress, "file_name">): LargeUploadItem[] {
  const at = files.findIndex((f) => f.path === e.file_path);
  if (at < 0) return files;
  const next = files.slice();
  next[at] = {
    ...files[at],
    status: e.status,
    progress: e.total_bytes > 0 ? (e.bytes_uploaded / e.total_bytes) * 100 : 0,
    bytesUploaded: e.bytes_uploaded,
    speed: e.speed_bps ?? 0,
    partsCompleted: e.part_number,
    totalParts: e.total_parts,
    error: e.error ?? undefined,
    sessionId: e.session_id,
  };
  return next;
}

/** Whether an overall status ends the run on the page. */
export function endsRun(status: string): boolean {
  return status === "completed" || status === "cancelled" || status === "failed";
}

export interface QueueFigures {
  totalSize: number;
  totalBytesUploaded: number;
  completedFiles: number;
  failedFiles: number;
  averageSpeed: number;
  queuedFiles: number;
}

export function queueFigures(files: LargeUploadItem[]): QueueFigures {
  let totalSize = 0;
  let totalBytesUploaded = 0;
  let completedFiles = 0;
  let failedFiles = 0;
  let queuedFiles = 0;
  let speedSum = 0;
  let uploading = 0;
  for (const f of files) {
    totalSize += f.size;
    totalBytesUploaded += f.bytesUploaded;
    if (f.status === "completed") completedFiles++;
    else if (f.status === "failed") failedFiles++;
    else if (f.status === "queued") queuedFiles++;
    else if (f.status === "uploading") {
      uploading++;
      speedSum += f.speed;
    }
  }
  return {
    totalSize,
    totalBytesUploaded,
    completedFiles,
    failedFiles,
    averageSpeed: uploading ? speedSum / uploading : 0,
    queuedFiles,
  };
}

/** What `start_large_upload` receives for an item. */
export function toEntry(item: LargeUploadItem): UploadFileEntry {
  return { path: item.path, name: item.name, size: item.size, relative_path: item.relativePath || item.name };
}

function separatorOf(path: string): string {
  return path.includes("/") ? "/" : "\\";
}

/** The last segment of a path, or the whole path when it has none. */
export function baseName(path: string): string {
  const segment = path.slice(path.lastIndexOf(separatorOf(path)) + 1);
  return segment || path;
}

/** The folder of a path: the path without its last segment. */
export function folderOf(path: string): string {
  const at = path.lastIndexOf(separatorOf(path));
  return at < 0 ? "" : path.slice(0, at);
}

/**
 * The entries of picked files: each picked file as its folder's scan lists it (named by its
 * file name alone), or, when that folder cannot be scanned, a fallback entry of size 0. A
 * picked path that its folder's scan does not list (a file of another type, or one that is
 * gone) is left out.
 */
export async function entriesForPicked(
  paths: string[],
  scan: (folder: string) => Promise<UploadFileEntry[]>,
): Promise<UploadFileEntry[]> {
  const picked = new Set(paths);
  const folders: string[] = [];
  for (const p of paths) {
    const folder = folderOf(p);
    if (!folders.includes(folder)) folders.push(folder);
  }
  const result: UploadFileEntry[] = [];
  const taken = new Set<string>();
  for (const folder of folders) {
    try {
      for (const entry of await scan(folder)) {
        if (!picked.has(entry.path) || taken.has(entry.path)) continue;
        taken.add(entry.path);
        result.push({ ...entry, relative_path: entry.name });
      }
    } catch (error) {
      console.error("Failed to discover files in", folder, errorText(error));
      for (const p of paths) {
        if (taken.has(p)) continue;
        taken.add(p);
        const name = baseName(p);
        result.push({ path: p, name, size: 0, relative_path: name });
      }
    }
  }
  return result;
}

/** The reason line of the queue's failed items: the error most of them show, with its count. */
export function queueFailureReason(files: LargeUploadItem[]): string | undefined {
  const failed = files.filter((f) => f.status === "failed");
  return failureReasonLine(mostFrequentReason(failed.map((f) => f.error)), failed.length);
}
