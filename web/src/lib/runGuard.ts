// The machinery the run screens' state holders share: one pending run at a time, the cancel
// mark of that run, its one summary box shown a moment after its end, and the top line that
// goes a few seconds after its last change.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

/** How long after a run's end its summary box opens, so the screen shows the end first. */
export const SUMMARY_DELAY_MS = 500;
/** How long a screen's top line (message or error) stays after its last change. */
export const LINE_CLEAR_MS = 5000;

export interface RunGuard {
  /** True from a start until its native run has answered, a cancelled run included. */
  isRunPending: boolean;
  /**
   * Runs `body` as the screen's run, unless one is still pending: the native side keeps one
   * cancel flag that every start clears, so a run started while a cancelled one is still
   * stopping would let that one go on. A start clears the cancel mark and the summary mark.
   */
  start: (body: () => Promise<void>) => Promise<void>;
  /** Marks the run as cancelled by the user; its late answer or end event keeps it cancelled. */
  markCancelled: () => void;
  /** Takes the mark back, for a cancel the native side did not hear. */
  clearCancelled: () => void;
  isCancelled: () => boolean;
  /** True for the first call after a start (or a reset): the run's one summary is this one. */
  claimSummary: () => boolean;
  /** Forgets that the summary was shown, as a reset of the screen does. */
  resetSummary: () => void;
  /** Calls `show` SUMMARY_DELAY_MS from now, unless the holder is gone by then. */
  showLater: (show: () => void) => void;
}

export function useRunGuard(): RunGuard {
  const [isRunPending, setRunPending] = useState(false);
  const pending = useRef(false);
  const cancelled = useRef(false);
  const summaryShown = useRef(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const held = timers.current;
    return () => held.forEach(clearTimeout);
  }, []);

  const start = useCallback(async (body: () => Promise<void>) => {
    if (pending.current) return;
    pending.current = true;
    setRunPending(true);
    summaryShown.current = false;
    cancelled.current = false;
    try {
      await body();
    } finally {
      pending.current = false;
      setRunPending(false);
    }
  }, []);

  const markCancelled = useCallback(() => {
    cancelled.current = true;
  }, []);
  const clearCancelled = useCallback(() => {
    cancelled.current = false;
  }, []);
  const isCancelled = useCallback(() => cancelled.current, []);

  const claimSummary = useCallback(() => {
    if (summaryShown.current) return false;
    summaryShown.current = true;
    return true;
  }, []);
  const resetSummary = useCallback(() => {
    summaryShown.current = false;
  }, []);

  const showLater = useCallback((show: () => void) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      show();
    }, SUMMARY_DELAY_MS);
    timers.current.add(timer);
  }, []);

  return useMemo(
    () => ({
      isRunPending,
      start,
      markCancelled,
      clearCancelled,
      isCancelled,
      claimSummary,
      resetSummary,
      showLater,
    }),
    [isRunPending, start, markCancelled, clearCancelled, isCancelled, claimSummary, resetSummary, showLater],
  );
}

/** Clears a screen's top line LINE_CLEAR_MS after the message or the error last changed. */
export function useLineClear(message: string | undefined, error: string | undefined, clear: () => void): void {
  useEffect(() => {
    if (!message && !error) return;
    const timer = setTimeout(clear, LINE_CLEAR_MS);
    return () => clearTimeout(timer);
  }, [message, error, clear]);
}
