// The upload state holder: the chosen folder, its accepted files and the native upload run.
// It sits above every signed-in route, so a run and its progress outlive a visit elsewhere.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { SkippedFileInfo } from "@/generated/commands";
import { failureReasonLine } from "@/lib/failureReason";
import { errorText, listen } from "@/lib/native";
import { secondsSince } from "@/lib/progressText";
import { useLineClear, useRunGuard } from "@/lib/runGuard";
import type { R2Config } from "@/types";
import { uploadApi } from "../api/uploadApi";
import { DialogManager } from "./dialogManager";
import {
  applyUploadProgress,
  filesWord,
  foundImagesMessage,
  formatUploadSummary,
  INITIAL_UPLOAD,
  uploadEnd,
  type UploadState,
} from "./uploadLogic";

export interface UploadRequest {
  config: R2Config;
  eventId: string;
  checkDuplicates?: boolean;
}

export interface UploadContextValue {
  uploadState: UploadState;
  selectedFolder: string | null;
  files: string[];
  skippedFiles: SkippedFileInfo[];
  totalFilesScanned: number;
  /** True from a start until its native run has answered, a cancelled run included. */
  isRunPending: boolean;
  handleFolderSelect: () => Promise<void>;
  handleUpload: (request: UploadRequest) => Promise<void>;
  handleCancelUpload: () => Promise<void>;
  reset: () => void;
}

// The native side's own text, after the line's prefix.
const failure = (error: unknown) => errorText(error);

export function useUpload(): UploadContextValue {
  const [uploadState, setUploadState] = useState<UploadState>(INITIAL_UPLOAD);
  const [selectedFolder, setSelectedFolder] = useState<string | null>(null);
  const [files, setFiles] = useState<string[]>([]);
  const [skippedFiles, setSkippedFiles] = useState<SkippedFileInfo[]>([]);
  const [totalFilesScanned, setTotalFilesScanned] = useState(0);
  const { isRunPending, start, markCancelled, clearCancelled, isCancelled, claimSummary, resetSummary, showLater } =
    useRunGuard();
  // The state as of the last change, read by the summaries ("the counts held before"); kept
  // in step with every change at once, not after the next render.
  const latest = useRef(uploadState);
  const setState = useCallback((change: (s: UploadState) => UploadState) => {
    latest.current = change(latest.current);
    setUploadState(latest.current);
  }, []);

  /** Shows the run's one summary box, 500 ms from now, through the page's dialog guard. */
  const summary = useCallback(
    (title: string, text: string, kind: "info" | "warning" | "error") => {
      if (!claimSummary()) return;
      showLater(() => void DialogManager.getInstance().showManagedDialog(title, text, kind));
    },
    [claimSummary, showLater],
  );

  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    // After a cancel the run's last events still move the figures, but the line keeps saying
    // it was cancelled: the file the cancel abandoned sends its "finished" event a moment
    // after the cancel's answer, and that event would otherwise clear the line at once.
    listen("upload-pipeline-progress", (p) =>
      setState((s) => {
        const next = applyUploadProgress(s, p);
        return isCancelled() ? { ...next, message: s.message } : next;
      }),
    )
      .then((fn) => (live ? (stop = fn) : fn()))
      .catch((error) => console.error("Failed to listen for upload progress:", errorText(error)));
    return () => {
      live = false;
      stop?.();
    };
  }, [setState, isCancelled]);

  const clearLine = useCallback(() => setState((s) => ({ ...s, message: undefined, error: undefined })), [setState]);
  useLineClear(uploadState.message, uploadState.error, clearLine);

  const handleFolderSelect = useCallback(async () => {
    try {
      const path = await uploadApi.pickFolder();
      if (typeof path !== "string" || !path) return;
      // The reason line belongs to the run over the folder before.
      setState((s) => ({ ...s, status: "idle", message: "Loading files...", failureReason: undefined }));
      const listed = await uploadApi.listFiles(path);
      if (listed.total_files_scanned === 0) {
        setState((s) => ({ ...s, error: "No files found in the selected folder" }));
        return;
      }
      setSkippedFiles(listed.skipped_files);
      setTotalFilesScanned(listed.total_files_scanned);
      if (listed.files.length === 0) {
        setState((s) => ({ ...s, error: "No supported image files found in the selected folder" }));
        return;
      }
      setSelectedFolder(path);
      setFiles(listed.files);
      setState((s) => ({ ...s, message: foundImagesMessage(listed.files.length) }));
    } catch (e) {
      setState((s) => ({ ...s, status: "idle", error: `Failed to select folder: ${failure(e)}` }));
    }
  }, [setState]);

  const handleUpload = useCallback(
    async ({ config, eventId, checkDuplicates = false }: UploadRequest) => {
      if (!selectedFolder || files.length === 0) {
        setState((s) => ({ ...s, status: "idle", error: "No folder or files selected" }));
        return;
      }
      await start(async () => {
        const started = Date.now();
        setState((s) => ({
          ...s,
          status: "uploading",
          progress: 0,
          uploaded: 0,
          skipped: 0,
          failed: 0,
          uploadStartTime: started,
          message: "Starting upload...",
          failureReason: undefined,
        }));
        try {
          const outcome = await uploadApi.upload(selectedFolder, config, eventId, checkDuplicates);
          if (!isCancelled()) {
            // The counts are the last progress event's; the answer names why files failed.
            const counts = latest.current;
            const took = secondsSince(started, Date.now());
            const end = uploadEnd(counts);
            const failureReason = failureReasonLine(outcome?.failure_reason, counts.failed ?? 0);
            if (end === "success") {
              setState((s) => ({ ...s, status: "success", progress: 100, message: "Upload completed successfully" }));
              summary("Upload Summary", formatUploadSummary("Upload Complete!", "🎉", counts, took), "info");
            } else if (end === "warning") {
              const text = `Upload completed with ${filesWord(counts.failed)} failed`;
              setState((s) => ({ ...s, status: "warning", progress: 100, error: undefined, message: text, failureReason }));
              summary(
                "Upload Summary",
                formatUploadSummary("Upload Completed with Errors", "⚠️", counts, took, undefined, failureReason),
                "warning",
              );
            } else {
              const text = `all ${filesWord(counts.failed)} failed`;
              setState((s) => ({ ...s, status: "error", message: undefined, error: `Upload failed: ${text}`, failureReason }));
              summary(
                "Upload Failed",
                formatUploadSummary("Upload Failed!", "❌", counts, took, text, failureReason),
                "error",
              );
            }
          }
        } catch (e) {
          // A run that stops because it was cancelled may answer before the cancel does: the
          // cancel's own answer then ends the run on the screen, not as a failure.
          if (isCancelled()) return;
          const text = failure(e);
          const counts = latest.current;
          setState((s) => ({ ...s, status: "error", error: `Upload failed: ${text}` }));
          summary(
            "Upload Failed",
            formatUploadSummary("Upload Failed!", "❌", counts, secondsSince(started, Date.now()), text),
            "error",
          );
        }
      });
    },
    [selectedFolder, files, setState, summary, start, isCancelled],
  );

  const handleCancelUpload = useCallback(async () => {
    markCancelled();
    const counts = latest.current;
    try {
      await uploadApi.cancel();
      setState((s) => ({ ...s, status: "idle", message: "Upload cancelled" }));
      summary(
        "Upload Cancelled",
        formatUploadSummary("Upload Cancelled", "⏹️", counts, secondsSince(counts.uploadStartTime, Date.now())),
        "warning",
      );
    } catch (e) {
      // The pipeline was not told to stop: its answer still counts as the run's end.
      clearCancelled();
      console.error("Failed to cancel upload:", errorText(e));
      setState((s) => ({ ...s, status: "idle", message: "Upload cancelled (with errors)" }));
    }
  }, [setState, summary, markCancelled, clearCancelled]);

  const reset = useCallback(() => {
    setState(() => INITIAL_UPLOAD);
    setSelectedFolder(null);
    setFiles([]);
    setSkippedFiles([]);
    setTotalFilesScanned(0);
    resetSummary();
  }, [setState, resetSummary]);

  return useMemo(
    () => ({
      uploadState,
      selectedFolder,
      files,
      skippedFiles,
      totalFilesScanned,
      isRunPending,
      handleFolderSelect,
      handleUpload,
      handleCancelUpload,
      reset,
    }),
    [
      uploadState,
      selectedFolder,
      files,
      skippedFiles,
      totalFilesScanned,
      isRunPending,
      handleFolderSelect,
      handleUpload,
      handleCancelUpload,
      reset,
    ],
  );
}

const UploadContext = createContext<UploadContextValue | null>(null);

export function useUploadContext(): UploadContextValue {
  const value = useContext(UploadContext);
  if (value === null) throw new Error("useUploadContext must be used within an UploadProvider");
  return value;
}

export function UploadProvider({ children }: { children: ReactNode }) {
  const value = useUpload();
  return <UploadContext.Provider value={value}>{children}</UploadContext.Provider>;
}
