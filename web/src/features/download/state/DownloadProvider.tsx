// The download screen's state, held above every signed-in route so that a running download, its
// progress and the chosen folder stay while the user visits other screens. Downloads send no
// events: while one runs, the holder asks the native side for its progress every 500 ms.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { errorText, InvokeError } from "@/lib/native";
import { secondsSince } from "@/lib/progressText";
import type { DownloadTokenSet } from "@/types";
import * as api from "../api/downloadApi";
import type { DownloadType, NativeProgress } from "../api/downloadApi";
import { downloadedLine, formatDownloadSummary, isAvailable } from "./format";

export const POLL_MS = 500;
const CANCELLED = "Download cancelled";

export interface DownloadProgress {
  /** Percent, 0..100. */
  progress: number;
  downloaded: number;
  total: number;
}

const NO_PROGRESS: DownloadProgress = { progress: 0, downloaded: 0, total: 0 };

function shown(p: NativeProgress): DownloadProgress {
  return { progress: p.fraction * 100, downloaded: p.downloaded, total: p.expected };
}

export interface DownloadContextValue {
  downloadFolder: string;
  setDownloadFolder: (path: string) => void;
  isDownloading: boolean;
  downloadType: DownloadType | null;
  progress: DownloadProgress;
  error: string | null;
  /** Why the native side failed the download, shown under `error`. */
  errorReason: string | null;
  success: string | null;
  /** A started download call has not answered yet (it outlives a cancel until the native run ends). */
  awaitingAnswer: boolean;
  clearMessages: () => void;
  startDownload: (type: DownloadType, set: DownloadTokenSet, eventId: string) => Promise<void>;
  cancelDownload: () => Promise<void>;
}

const DownloadContext = createContext<DownloadContextValue | null>(null);

export function useDownloadContext(): DownloadContextValue {
  const value = useContext(DownloadContext);
  if (value === null) throw new Error("useDownloadContext must be used within a DownloadProvider");
  return value;
}

export function DownloadProvider({ children }: { children: ReactNode }) {
  const [downloadFolder, setDownloadFolder] = useState("");
  const [isDownloading, setIsDownloading] = useState(false);
  const [downloadType, setDownloadType] = useState<DownloadType | null>(null);
  const [progress, setProgress] = useState(NO_PROGRESS);
  const [error, setErrorText] = useState<string | null>(null);
  const [errorReason, setErrorReason] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [awaitingAnswer, setAwaitingAnswer] = useState(false);

  const folder = useRef(downloadFolder);
  folder.current = downloadFolder;
  // Mirrors of the state for the guard below, which must hold between a press and the next render.
  const pending = useRef(false);
  const downloading = useRef(false);
  const startedAt = useRef(0);
  const looked = useRef(false);
  // The figures of the last progress poll, for a finished download whose last read fails.
  const lastProgress = useRef(NO_PROGRESS);

  const running = useCallback((on: boolean) => {
    downloading.current = on;
    setIsDownloading(on);
  }, []);

  // Every new error line replaces the reason of the one before.
  const setError = useCallback((text: string | null, reason: string | null = null) => {
    setErrorText(text);
    setErrorReason(reason);
  }, []);

  const clearMessages = useCallback(() => {
    setError(null);
    setSuccess(null);
  }, [setError]);

  // A download that is still running natively (one started before a sign-out) is shown again.
  useEffect(() => {
    if (looked.current) return;
    looked.current = true;
    api
      .getDownloadProgress()
      .then((p) => {
        if (p.expected > 0 && p.fraction < 1 && !pending.current) {
          running(true);
          setProgress(shown(p));
        }
      })
      .catch(() => {});
  }, [running]);

  useEffect(() => {
    if (!isDownloading) return;
    let live = true;
    const timer = setInterval(() => {
      api
        .getDownloadProgress()
        .then((p) => {
          if (!live) return;
          lastProgress.current = shown(p);
          setProgress(lastProgress.current);
        })
        .catch((e) => console.error("Failed to get download progress:", errorText(e)));
    }, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [isDownloading]);

  const startDownload = useCallback(
    async (type: DownloadType, set: DownloadTokenSet, eventId: string) => {
      // One download at a time: the native runs share one cancel flag and one progress, and a
      // second run into the same folder would write the same files.
      if (pending.current || downloading.current) return;
      if (!isAvailable(set)) {
        setError(type === "raw" ? "Raw image tokens not available" : "Processed image tokens not available");
        return;
      }
      pending.current = true;
      setAwaitingAnswer(true);
      running(true);
      setDownloadType(type);
      setError(null);
      setSuccess(null);
      setProgress(NO_PROGRESS);
      lastProgress.current = NO_PROGRESS;
      startedAt.current = Date.now();
      const seconds = () => secondsSince(startedAt.current, Date.now());
      let outcome: Awaited<ReturnType<typeof api.downloadImages>> | undefined;
      try {
        outcome = await api.downloadImages(eventId, type, folder.current, set);
      } catch (failure) {
        // A cancelled run keeps the cancel's text (set by the cancel, or first here when the
        // run's answer came before the cancel's); a native failure shows its own text as the
        // reason under the screen's line.
        const cancelled = failure instanceof api.DownloadCancelled;
        const native = !cancelled && failure instanceof InvokeError;
        const text = cancelled ? CANCELLED : native ? `Failed to download ${type} images` : errorText(failure);
        const reason = native ? errorText(failure) : undefined;
        setError(text, reason ?? null);
        // The run is over: its progress card goes now, not once the failure box is closed.
        running(false);
        setDownloadType(null);
        const took = seconds();
        try {
          const p = await api.getDownloadProgress();
          await api.showMessage(
            formatDownloadSummary("Download Failed", "❌", p.downloaded, p.expected, took, text, 0, reason),
            "Download Failed",
            "error",
          );
        } catch (e) {
          console.error("Failed to get progress after error:", errorText(e));
        }
      } finally {
        pending.current = false;
        setAwaitingAnswer(false);
        running(false);
        setDownloadType(null);
      }
      // Only the download's own failure is a failure: one to read its counts afterwards or to
      // show its box is logged, and the success stands.
      if (!outcome) return;
      const took = seconds();
      let counts = lastProgress.current;
      try {
        counts = shown(await api.getDownloadProgress());
      } catch (e) {
        console.error("Failed to get progress after download:", errorText(e));
      }
      setSuccess(downloadedLine(outcome.downloaded, outcome.skipped, type));
      try {
        await api.showMessage(
          formatDownloadSummary("Download Complete!", "🎉", outcome.downloaded, counts.total, took, undefined, outcome.skipped),
          "Download Summary",
          "info",
        );
      } catch (e) {
        console.error("Failed to show the download summary:", errorText(e));
      }
    },
    [running, setError],
  );

  const cancelDownload = useCallback(async () => {
    try {
      await api.cancelDownload();
    } catch (e) {
      console.error("Failed to cancel download:", errorText(e));
      return;
    }
    running(false);
    setDownloadType(null);
    setError(CANCELLED);
    setProgress(NO_PROGRESS);
  }, [running, setError]);

  const value = useMemo(
    () => ({
      downloadFolder,
      setDownloadFolder,
      isDownloading,
      downloadType,
      progress,
      error,
      errorReason,
      success,
      awaitingAnswer,
      clearMessages,
      startDownload,
      cancelDownload,
    }),
    [
      downloadFolder,
      isDownloading,
      downloadType,
      progress,
      error,
      errorReason,
      success,
      awaitingAnswer,
      clearMessages,
      startDownload,
      cancelDownload,
    ],
  );
  return <DownloadContext.Provider value={value}>{children}</DownloadContext.Provider>;
}
