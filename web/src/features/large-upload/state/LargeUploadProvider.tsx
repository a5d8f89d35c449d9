// The large-upload holder: the queue, the recoverable sessions and the running state. It sits
// above the signed-in routes, so a running queue goes on while another screen is shown.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { RecoverableSession, UploadFileEntry } from "@/generated/commands";
import { errorText } from "@/lib/native";
import { largeUploadApi } from "../api/largeUploadApi";
import {
  appendEntries,
  applyProgress,
  endsRun,
  queueFailureReason,
  queueFigures,
  toEntry,
  type LargeUploadItem,
} from "./queue";

/** How the native side answers a discard of a session it no longer holds as unfinished. */
const SESSION_NOT_FOUND = "Upload session not found: ";

export interface LargeUploadContextValue {
  files: LargeUploadItem[];
  recoverableSessions: RecoverableSession[];
  isUploading: boolean;
  totalSize: number;
  totalBytesUploaded: number;
  completedFiles: number;
  failedFiles: number;
  averageSpeed: number;
  /** The reason line of the failed items; gone once other files or a folder are chosen, until the next start. */
  failureReason: string | undefined;
  /** Scans a folder and queues what it finds; answers the number of files found. */
  discoverFiles: (folder: string) => Promise<number>;
  addFiles: (entries: UploadFileEntry[]) => void;
  removeFile: (path: string) => void;
  startUpload: (config: string, eventId: string) => Promise<void>;
  pauseUpload: () => Promise<void>;
  cancelUpload: () => Promise<void>;
  loadRecoverableSessions: (eventId: string | null) => Promise<void>;
  discardSession: (sessionId: string, config: string) => Promise<void>;
  clearQueue: () => void;
}

const LargeUploadContext = createContext<LargeUploadContextValue | null>(null);

export function useLargeUploadContext(): LargeUploadContextValue {
  const value = useContext(LargeUploadContext);
  if (value === null) throw new Error("useLargeUploadContext must be used within a LargeUploadProvider");
  return value;
}

export function LargeUploadProvider({ children }: { children: ReactNode }) {
  const [files, setFiles] = useState<LargeUploadItem[]>([]);
  const [recoverableSessions, setRecoverable] = useState<RecoverableSession[]>([]);
  const [isUploading, setIsUploading] = useState(false);
  // A reason line describes one run: choosing what to upload next takes it away.
  const [reasonHidden, setReasonHidden] = useState(false);
  // The queue as last set, for operations that pick items at the moment they run.
  const filesRef = useRef(files);
  const update = useCallback((change: (files: LargeUploadItem[]) => LargeUploadItem[]) => {
    setFiles((current) => {
      const next = change(current);
      filesRef.current = next;
      return next;
    });
  }, []);

  // The event whose sessions are listed (undefined: none listed yet), for reading the list
  // again after a discard and when a run ends.
  const listedFor = useRef<string | null | undefined>(undefined);
  const loadRecoverableSessions = useCallback(async (eventId: string | null) => {
    listedFor.current = eventId;
    try {
      setRecoverable(await largeUploadApi.recoverableSessions(eventId));
    } catch {
      // The list shown stays as it was.
    }
  }, []);
  // A run that ends has completed, paused, failed or aborted sessions: the card lists what a
  // start would take up now.
  const reloadRecoverable = useCallback(() => {
    if (listedFor.current !== undefined) void loadRecoverableSessions(listedFor.current);
  }, [loadRecoverableSessions]);

  useEffect(() => {
    let live = true;
    const stops: Array<() => void> = [];
    const keep = (stop: () => void) => (live ? stops.push(stop) : stop());
    largeUploadApi
      .onProgress((e) => update((current) => applyProgress(current, e)))
      .then(keep)
      .catch(() => {});
    largeUploadApi
      .onOverall((e) => {
        if (!endsRun(e.status)) return;
        setIsUploading(false);
        reloadRecoverable();
      })
      .then(keep)
      .catch(() => {});
    return () => {
      live = false;
      for (const stop of stops) stop();
    };
  }, [update, reloadRecoverable]);

  const addFiles = useCallback(
    (entries: UploadFileEntry[]) => {
      setReasonHidden(true);
      update((current) => appendEntries(current, entries));
    },
    [update],
  );

  // A scan that fails adds nothing and throws its failure, for the screen to show.
  const discoverFiles = useCallback(
    async (folder: string) => {
      setReasonHidden(true);
      const entries = await largeUploadApi.discover(folder);
      addFiles(entries);
      return entries.length;
    },
    [addFiles],
  );

  const removeFile = useCallback(
    (path: string) => update((current) => current.filter((f) => f.path !== path)),
    [update],
  );

  const clearQueue = useCallback(
    () => update((current) => current.filter((f) => f.status === "uploading")),
    [update],
  );

  // Set from the first press until the start call has answered: a second press before the
  // page has redrawn must not send the same files in a second run beside the first.
  const starting = useRef(false);
  const startUpload = useCallback(
    async (config: string, eventId: string) => {
      if (starting.current) return;
      const chosen = filesRef.current.filter((f) => f.status === "queued" || f.status === "failed");
      if (chosen.length === 0) return;
      const paths = new Set(chosen.map((f) => f.path));
      starting.current = true;
      setReasonHidden(false);
      setIsUploading(true);
      update((current) => current.map((f) => (paths.has(f.path) ? { ...f, status: "queued" } : f)));
      try {
        await largeUploadApi.start(config, eventId, chosen.map(toEntry));
      } catch (error) {
        console.error("Large upload error:", errorText(error));
      } finally {
        starting.current = false;
        setIsUploading(false);
        reloadRecoverable();
      }
    },
    [update, reloadRecoverable],
  );

  const pauseUpload = useCallback(async () => {
    try {
      await largeUploadApi.pause();
    } catch {
      // The run goes on; nothing on the page changes.
    }
  }, []);

  const cancelUpload = useCallback(async () => {
    try {
      await largeUploadApi.cancel();
    } catch {
      // As for a pause.
    }
  }, []);

  const discardSession = useCallback(async (sessionId: string, config: string) => {
    try {
      await largeUploadApi.discard(sessionId, config);
    } catch (error) {
      // A session that finished or was replaced since the list was read is gone already: the
      // list is read again. Any other refusal keeps the session listed: it was not discarded.
      if (errorText(error).startsWith(SESSION_NOT_FOUND)) await loadRecoverableSessions(listedFor.current ?? null);
      return;
    }
    setRecoverable((current) => current.filter((s) => s.session_id !== sessionId));
    // The queue row of the discarded session goes with it; a new start would begin afresh.
    update((current) => current.filter((f) => f.sessionId !== sessionId || f.status === "uploading"));
  }, [loadRecoverableSessions, update]);

  const figures = useMemo(() => queueFigures(files), [files]);
  const failureReason = useMemo(() => (reasonHidden ? undefined : queueFailureReason(files)), [files, reasonHidden]);
  const value = useMemo<LargeUploadContextValue>(
    () => ({
      files,
      recoverableSessions,
      isUploading,
      totalSize: figures.totalSize,
      totalBytesUploaded: figures.totalBytesUploaded,
      completedFiles: figures.completedFiles,
      failedFiles: figures.failedFiles,
      averageSpeed: figures.averageSpeed,
      failureReason,
      discoverFiles,
      addFiles,
      removeFile,
      startUpload,
      pauseUpload,
      cancelUpload,
      loadRecoverableSessions,
      discardSession,
      clearQueue,
    }),
    [
      files,
      recoverableSessions,
      isUploading,
      figures,
      failureReason,
      discoverFiles,
      addFiles,
      removeFile,
      startUpload,
      pauseUpload,
      cancelUpload,
      loadRecoverableSessions,
      discardSession,
      clearQueue,
    ],
  );
  return <LargeUploadContext.Provider value={value}>{children}</LargeUploadContext.Provider>;
}
