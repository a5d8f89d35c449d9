import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { exportOperationFiles, exportWithMessages } from "@/lib/csv";
import { errorText, message, openDialog } from "@/lib/native";
import { historyApi } from "../api/historyApi";
import type { CollectFilesResult, OperationFile, OperationSession } from "@/generated/commands";
import type { FileFilter } from "../types";
import { loadColumnWidths, saveColumnWidths, type ColumnWidths } from "./columns";
import { collectSummary, countFiles, filesWithStatus, filterFiles } from "./files";

export type ExportStatus = "all" | "failed" | "skipped";
export type CollectStatus = "failed" | "skipped";

export const COPY_MARK_MS = 1200;
export const FILES_ARRIVED_MARK = "session-files-arrived";

/** One session and its file records, with the exports, collections, reveals and copies on them. */
export function useSessionDetail(sessionId: string | undefined) {
  const [session, setSession] = useState<OperationSession | null>(null);
  const [files, setFiles] = useState<OperationFile[]>([]);
  const [loadingSession, setLoadingSession] = useState(true);
  const [loadingFiles, setLoadingFiles] = useState(true);
  const [exporting, setExporting] = useState(false);
  const [collecting, setCollecting] = useState<CollectStatus | null>(null);
  const [lastCollection, setLastCollection] = useState<CollectFilesResult | null>(null);
  const [search, setSearch] = useState("");
  const [statusFilter, setStatusFilter] = useState<FileFilter>("all");
  const [copiedRow, setCopiedRow] = useState<string | null>(null);
  const [widths, setWidths] = useState<ColumnWidths>(() => loadColumnWidths());
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let live = true;
    setSession(null);
    setFiles([]);
    setLoadingSession(true);
    setLoadingFiles(true);
    setLastCollection(null);
    setSearch("");
    setStatusFilter("all");
    setCopiedRow(null);
    if (!sessionId) return;
    historyApi
      .getSession(sessionId)
      .then((s) => live && setSession(s))
      .catch(async (error) => {
        console.error("Failed to load session:", errorText(error));
        // The screen says "Session not found" once the user has closed the box.
        await message(`Failed to load session: ${errorText(error)}`, { title: "Error", kind: "error" }).catch(() => {});
      })
      .finally(() => live && setLoadingSession(false));
    historyApi
      .getSessionFiles(sessionId)
      .then((answer) => {
        if (!live) return;
        // The moment the records arrived, against which the first drawn rows are timed.
        performance.mark(FILES_ARRIVED_MARK);
        setFiles(answer);
      })
      .catch((error) => console.error("Failed to load session files:", errorText(error)))
      .finally(() => live && setLoadingFiles(false));
    return () => {
      live = false;
    };
  }, [sessionId]);

  // Written at every change, and once on opening with the values read.
  useEffect(() => saveColumnWidths(widths), [widths]);

  useEffect(
    () => () => {
      if (copyTimer.current) clearTimeout(copyTimer.current);
    },
    [],
  );

  const counts = useMemo(() => countFiles(files), [files]);
  const visibleFiles = useMemo(() => filterFiles(files, statusFilter, search), [files, statusFilter, search]);

  const exportFiles = useCallback(
    async (status: ExportStatus) => {
      if (!session) return;
      setExporting(true);
      try {
        const records = filesWithStatus(files, status);
        if (records.length === 0) {
          await message(`No ${status} files to export`, { title: "Nothing to Export", kind: "info" });
          return;
        }
        await exportWithMessages(() => exportOperationFiles(records, session, status));
      } catch (error) {
        console.error("Export error:", errorText(error));
        await message(`Failed to export CSV: ${errorText(error)}`, { title: "Export Failed", kind: "error" }).catch(
          () => {},
        );
      } finally {
        setExporting(false);
      }
    },
    [session, files],
  );

  const collect = useCallback(
    async (status: CollectStatus) => {
      if (!session) return;
      const records = filesWithStatus(files, status);
      if (records.length === 0) {
        await message(`No ${status} files to collect`, { title: "Nothing to Collect", kind: "info" }).catch(() => {});
        return;
      }
      let folder: string | string[] | null;
      try {
        folder = await openDialog({ directory: true, multiple: false, title: `Select folder to collect ${status} files` });
      } catch (error) {
        console.error("Collect error:", errorText(error));
        return;
      }
      const destination = Array.isArray(folder) ? folder[0] : folder;
      if (!destination) return;
      setCollecting(status);
      setLastCollection(null);
      try {
        const result = await historyApi.collectFiles(
          records.map((f) => f.file_path),
          destination,
        );
        setLastCollection(result);
        const { text, title, kind } = collectSummary(result);
        await message(text, { title, kind });
      } catch (error) {
        console.error("Collect error:", errorText(error));
        await message(`Failed to collect files: ${errorText(error)}`, { title: "Collection Failed", kind: "error" }).catch(
          () => {},
        );
      } finally {
        setCollecting(null);
      }
    },
    [session, files],
  );

  const reveal = useCallback(async (path: string) => {
    try {
      await historyApi.reveal(path);
    } catch (error) {
      console.error("Reveal error:", errorText(error));
      await message(`Could not open location: ${errorText(error)}`, { title: "Error", kind: "error" }).catch(() => {});
    }
  }, []);

  const copyReason = useCallback(async (key: string, text: string) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch (error) {
      console.error("Copy failed:", errorText(error));
      return;
    }
    setCopiedRow(key);
    if (copyTimer.current) clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => {
      setCopiedRow((current) => (current === key ? null : current));
    }, COPY_MARK_MS);
  }, []);

  return {
    session,
    files,
    loadingSession,
    loadingFiles,
    exporting,
    collecting,
    lastCollection,
    search,
    setSearch,
    statusFilter,
    setStatusFilter,
    counts,
    visibleFiles,
    copiedRow,
    widths,
    setWidths,
    exportFiles,
    collect,
    reveal,
    copyReason,
  };
}
