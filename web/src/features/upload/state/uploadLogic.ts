// The upload screen's rules as plain functions: the progress event, the summary text and the
// line texts.
import type { UploadPipelineProgress } from "@/generated/commands";
import { countOf } from "@/lib/plural";
import { formatElapsed, summaryMessage } from "@/lib/progressText";

export interface UploadState {
  status: "idle" | "uploading" | "success" | "warning" | "error";
  progress: number;
  uploaded: number;
  skipped: number;
  failed: number;
  totalFiles?: number;
  currentFile?: string;
  message?: string;
  error?: string;
  /** Why the last run's files failed, from its answer; it stays until the next start. */
  failureReason?: string;
  uploadStartTime?: number;
}

export const INITIAL_UPLOAD: UploadState = { status: "idle", progress: 0, uploaded: 0, skipped: 0, failed: 0 };

function stageMessage(p: Partial<UploadPipelineProgress>): string | undefined {
  switch (p.stage) {
    case "discovery":
      return `Discovering files... (${p.discovered ?? 0}/${p.total ?? 0})`;
    case "processing":
      return `Processing files... (${p.processed ?? 0}/${p.total ?? 0})`;
    case "checking":
      return `Checking duplicates... (${p.checked ?? 0}/${p.total ?? 0})`;
    case "uploading":
      return p.current_file ? `Uploading ${p.current_file}` : undefined;
    default:
      return undefined;
  }
}

/** A "upload-pipeline-progress" payload applied to the state; a missing field reads as 0 or none. */
export function applyUploadProgress(state: UploadState, p: Partial<UploadPipelineProgress>): UploadState {
  return {
    ...state,
    progress: Math.round(Number(p.progress) || 0),
    uploaded: p.uploaded ?? 0,
    skipped: p.skipped ?? 0,
    failed: p.failed ?? 0,
    totalFiles: p.total,
    currentFile: p.current_file ?? undefined,
    message: stageMessage(p),
  };
}

export function foundImagesMessage(n: number): string {
  return `Found ${n} ${n === 1 ? "image" : "images"} ready to upload`;
}

export const filesWord = (n: number) => `${n.toLocaleString()} ${n === 1 ? "file" : "files"}`;

/** How a run that answered ended, by its last counts: failed files make it a warning, or a failure when none came through. */
export function uploadEnd(counts: SummaryCounts): "success" | "warning" | "error" {
  const failed = counts.failed ?? 0;
  if (failed === 0) return "success";
  return (counts.uploaded ?? 0) + (counts.skipped ?? 0) === 0 ? "error" : "warning";
}

export const photosWord = (n: number) => countOf(n, "photo");

export interface SummaryCounts {
  totalFiles?: number;
  uploaded?: number;
  skipped?: number;
  failed?: number;
}

const count = (n: number | undefined) => (n ?? 0).toLocaleString();

export function formatUploadSummary(
  title: string,
  emoji: string,
  counts: SummaryCounts,
  seconds: number,
  failure?: string,
  failureReason?: string,
): string {
  return summaryMessage(
    `${emoji} ${title}`,
    [
      `Total files: ${count(counts.totalFiles)}`,
      `Uploaded: ${count(counts.uploaded)}`,
      `Skipped: ${count(counts.skipped)}`,
      `Failed: ${count(counts.failed)}`,
      `Time taken: ${formatElapsed(seconds)}`,
      ...(failureReason ? [failureReason] : []),
    ],
    failure,
  );
}
