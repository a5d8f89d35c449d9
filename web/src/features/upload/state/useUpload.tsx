// The upload state holder: the chosen folder, its accepted files and the native upload run.
// It sits above every signed-in route, so a run and its progress outlive a visit elsewhere.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { SkippedFileInfo } from "@/generated/commands";
import { errorText, invoke, listen, openDialog } from "@/lib/native";
import { secondsSince } from "@/lib/progressText";
import type { R2Config } from "@/types";
import { DialogManager } from "./dialogManager";
import {
  applyUploadProgress,
  foundImagesMessage,
  formatUploadSummary,
  INITIAL_UPLOAD,
  type UploadState,
} from "./uploadLogic";

export const SUMMARY_DELAY_MS = 500;
export const LINE_CLEAR_MS = 5000;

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
  const [isRunPending, setRunPending] = useState(false);
  const summaryAsked = useRef(false);
  // Set by a cancel until the next start: the cancelled run's late answer leaves it cancelled.
  const cancelled = useRef(false);
  // The native side keeps one cancel flag that every start clears, so a run started while a
  // cancelled one is still stopping would let that one go on.
  const runPending = useRef(false);
  // The state as of the last change, read by the summaries ("the counts held before"); kept
  // in step with every change at once, not after the next render.
  const latest = useRef(uploadState);
  const setState = useCallback((change: (s: UploadState) => UploadState) => {
    latest.current = change(latest.current);
    setUploadState(latest.current);
  }, []);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const later = useCallback((run: () => void) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      run();
    }, SUMMARY_DELAY_MS);
    timers.current.add(timer);
  }, []);

  /** Shows the run's one summary box, 500 ms from now, through the page's dialog guard. */
  const summary = useCallback(
    (title: string, text: string, kind: "info" | "warning" | "error") => {
      if (summaryAsked.current) return;
      summaryAsked.current = true;
      later(() => void DialogManager.getInstance().showManagedDialog(title, text, kind));
    },
    [later],
  );

  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    const pending = timers.current;
    listen("upload-pipeline-progress", (p) => setState((s) => applyUploadProgress(s, p)))
      .then((fn) => (live ? (stop = fn) : fn()))
      .catch((error) => console.error("Failed to listen for upload progress:", errorText(error)));
    return () => {
      live = false;
      stop?.();
      pending.forEach(clearTimeout);
    };
  }, [setState]);

  const { message: line, error } = uploadState;
  useEffect(() => {
    if (!line && !error) return;
    const timer = setTimeout(() => setState((s) => ({ ...s, message: undefined, error: undefined })), LINE_CLEAR_MS);
    return () => clearTimeout(timer);
  }, [line, error, setState]);

  const handleFolderSelect = useCallback(async () => {
    try {
      const path = await openDialog({ directory: true, multiple: false, recursive: true });
      if (typeof path !== "string" || !path) return;
      setState((s) => ({ ...s, status: "idle", message: "Loading files..." }));
      const listed = await invoke("list_files", { directory: path });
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
      if (runPending.current) return;
      runPending.current = true;
      setRunPending(true);
      summaryAsked.current = false;
      cancelled.current = false;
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
      }));
      try {
        await invoke("upload_files", {
          directory: selectedFolder,
          config: JSON.stringify(config),
          eventId,
          checkDuplicates,
        });
        if (!cancelled.current) {
          const counts = latest.current;
          setState((s) => ({ ...s, status: "success", progress: 100, message: "Upload completed successfully" }));
          summary(
            "Upload Summary",
            formatUploadSummary("Upload Complete!", "🎉", counts, secondsSince(started, Date.now())),
            "info",
          );
        }
      } catch (e) {
        const text = failure(e);
        const counts = latest.current;
        setState((s) => ({ ...s, status: "error", error: `Upload failed: ${text}` }));
        summary(
          "Upload Failed",
          formatUploadSummary("Upload Failed!", "❌", counts, secondsSince(started, Date.now()), text),
          "error",
        );
      } finally {
        runPending.current = false;
        setRunPending(false);
      }
    },
    [selectedFolder, files, setState, summary],
  );

  const handleCancelUpload = useCallback(async () => {
    cancelled.current = true;
    const counts = latest.current;
    try {
      await invoke("cancel_upload");
      setState((s) => ({ ...s, status: "idle", message: "Upload cancelled" }));
      summary(
        "Upload Cancelled",
        formatUploadSummary("Upload Cancelled", "⏹️", counts, secondsSince(counts.uploadStartTime, Date.now())),
        "warning",
      );
    } catch (e) {
      // The pipeline was not told to stop: its answer still counts as the run's end.
      cancelled.current = false;
      console.error("Failed to cancel upload:", errorText(e));
      setState((s) => ({ ...s, status: "idle", message: "Upload cancelled (with errors)" }));
    }
  }, [setState, summary]);

  const reset = useCallback(() => {
    setState(() => INITIAL_UPLOAD);
    setSelectedFolder(null);
    setFiles([]);
    setSkippedFiles([]);
    setTotalFilesScanned(0);
    summaryAsked.current = false;
  }, [setState]);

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
