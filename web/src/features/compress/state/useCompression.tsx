// The compression state holder: the folders, the discovery, the run and its progress. It sits
// above every signed-in route, so a run goes on while the user is on another screen.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { EnhancedCompressionConfig, FileDiscoveryResult, SkippedFileInfo } from "@/generated/commands";
import { errorText, listen, message, openDialog } from "@/lib/native";
import { useLineClear, useRunGuard } from "@/lib/runGuard";
import { settingsChanged, touches } from "@/lib/settingsChanged";
import { compressionService, type CompressionService } from "../api/compressionService";
import {
  applyComplete,
  applyProgress,
  applyResult,
  DEFAULT_COMPRESSION_CONFIG,
  foundMessage,
  INITIAL_COMPRESSION,
  NO_FOLDERS_ERROR,
  NO_JPEGS_ERROR,
  outputInsideInput,
  SAME_FOLDER_ERROR,
  summaryHeading,
  summaryText,
  type CompressionState,
} from "./compressionLogic";

export interface CompressionContextValue {
  compressionState: CompressionState;
  compressionConfig: EnhancedCompressionConfig;
  selectedInputFolder: string | null;
  selectedOutputFolder: string | null;
  inputFiles: string[];
  fileDiscovery: FileDiscoveryResult | null;
  isDiscovering: boolean;
  skippedFiles: SkippedFileInfo[];
  totalFilesScanned: number;
  /** True from a start until its native run has answered, a cancelled run included. */
  isRunPending: boolean;
  handleInputFolderSelect: () => Promise<void>;
  handleOutputFolderSelect: () => Promise<void>;
  handleCompress: () => Promise<void>;
  handleCancel: () => Promise<void>;
  handleSaveSettings: (config: EnhancedCompressionConfig) => Promise<void>;
  handleLoadSettings: () => Promise<void>;
  reset: () => void;
}

/** The text form of a failure: "Error: {message}" for a failed service call. */
const failure = (error: unknown) => String(error);

type Service = Pick<
  CompressionService,
  "discoverFiles" | "compressFolderFast" | "cancelCompression" | "loadCompressionSettings" | "saveCompressionSettings"
>;

export function useCompression(service: Service = compressionService): CompressionContextValue {
  const [compressionState, setState] = useState<CompressionState>(INITIAL_COMPRESSION);
  const [compressionConfig, setConfig] = useState<EnhancedCompressionConfig>(DEFAULT_COMPRESSION_CONFIG);
  const [selectedInputFolder, setInput] = useState<string | null>(null);
  const [selectedOutputFolder, setOutput] = useState<string | null>(null);
  const [inputFiles, setInputFiles] = useState<string[]>([]);
  const [fileDiscovery, setFileDiscovery] = useState<FileDiscoveryResult | null>(null);
  const [isDiscovering, setIsDiscovering] = useState(false);
  // A cancel's mark lasts until the next start: the cancelled run's completion event, which may
  // come before or after the cancel's answer, keeps it cancelled.
  const { isRunPending, start, markCancelled, clearCancelled, isCancelled, claimSummary, resetSummary, showLater } =
    useRunGuard();

  const serviceRef = useRef(service);
  useEffect(() => {
    serviceRef.current = service;
  }, [service]);

  // The shown settings are the stored ones: read when the holder is created and again after
  // every save or reset of them, from whichever screen.
  useEffect(() => {
    let live = true;
    // Only the newest read is shown: an older answer that comes late would show old values.
    let reads = 0;
    const read = () => {
      const mine = ++reads;
      serviceRef.current
        .loadCompressionSettings()
        .then((config) => live && mine === reads && setConfig(config))
        .catch((error) => console.error("Failed to load compression settings, using defaults:", errorText(error)));
    };
    read();
    const stop = settingsChanged.subscribe((change) => {
      if (touches(change, "compression_settings")) read();
    });
    return () => {
      live = false;
      stop();
    };
  }, []);

  useEffect(() => {
    const stops: Array<() => void> = [];
    let live = true;
    const keep = (stop: () => void) => (live ? stops.push(stop) : stop());
    listen("compression-progress", (payload) => setState((s) => applyProgress(s, payload)))
      .then(keep)
      .catch((error) => console.error("Failed to listen for compression progress:", errorText(error)));
    // The event carries the finished photos' figures; the run's end is its command's answer.
    listen("compression-complete", (stats) => {
      const cancelled = isCancelled();
      setState((s) => applyComplete(s, stats, cancelled));
      // A cancelled run's box, like its card, gives the figures of the photos it finished; the
      // other ends of a run are told from the command's answer.
      if (!cancelled || !claimSummary()) return;
      showLater(() =>
        message(summaryText(stats), { title: "Compression Summary", kind: "info" }).catch((error) =>
          console.error("Failed to show the compression summary:", errorText(error)),
        ),
      );
    })
      .then(keep)
      .catch((error) => console.error("Failed to listen for compression completion:", errorText(error)));
    return () => {
      live = false;
      stops.forEach((stop) => stop());
    };
  }, [isCancelled, claimSummary, showLater]);

  // The top line goes 5 s after its last change.
  const clearLine = useCallback(() => setState((s) => ({ ...s, message: undefined, error: undefined })), []);
  useLineClear(compressionState.message, compressionState.error, clearLine);

  const handleInputFolderSelect = useCallback(async () => {
    try {
      const path = await openDialog({ directory: true, multiple: false, recursive: true });
      if (typeof path !== "string" || !path) return;
      setIsDiscovering(true);
      // The reason line belongs to the run over the folder before.
      setState((s) => ({ ...s, status: "idle", message: "Discovering files...", failureReason: undefined }));
      const discovery = await serviceRef.current.discoverFiles(path);
      if (discovery.total_count === 0) {
        setState((s) => ({ ...s, status: "idle", error: NO_JPEGS_ERROR }));
        setIsDiscovering(false);
        return;
      }
      setInput(path);
      setInputFiles(discovery.files.map((f) => f.file_name));
      setFileDiscovery(discovery);
      setIsDiscovering(false);
      setState((s) => ({ ...s, status: "idle", message: foundMessage(discovery.total_count, discovery.total_size) }));
    } catch (e) {
      setIsDiscovering(false);
      setState((s) => ({ ...s, status: "idle", error: `Failed to discover files: ${failure(e)}` }));
    }
  }, []);

  const handleOutputFolderSelect = useCallback(async () => {
    try {
      const path = await openDialog({ directory: true, multiple: false });
      if (typeof path !== "string" || !path) return;
      if (outputInsideInput(selectedInputFolder, path)) {
        setState((s) => ({ ...s, status: "idle", error: SAME_FOLDER_ERROR }));
        return;
      }
      setOutput(path);
      setState((s) =>
        s.error?.includes("Output folder cannot be the same") ? { ...s, error: undefined } : s,
      );
    } catch (e) {
      setState((s) => ({ ...s, status: "idle", error: `Failed to select output folder: ${failure(e)}` }));
    }
  }, [selectedInputFolder]);

  const handleCompress = useCallback(async () => {
    if (!selectedOutputFolder || !fileDiscovery || fileDiscovery.files.length === 0) {
      setState((s) => ({ ...s, status: "idle", error: NO_FOLDERS_ERROR }));
      return;
    }
    if (outputInsideInput(selectedInputFolder, selectedOutputFolder)) {
      setState((s) => ({ ...s, status: "idle", error: SAME_FOLDER_ERROR }));
      return;
    }
    await start(async () => {
      setState((s) => ({
        ...s,
        status: "compressing",
        progress: 0,
        filesCompleted: 0,
        totalFiles: fileDiscovery.total_count,
        compressionStartTime: Date.now(),
        message: "Starting compression...",
        error: undefined,
        finalStats: undefined,
        skippedFiles: undefined,
        failureReason: undefined,
      }));
      try {
        const result = await serviceRef.current.compressFolderFast(fileDiscovery, selectedOutputFolder);
        // A cancelled run's card and box show the figures of its completion event.
        if (isCancelled()) return;
        setState((s) => applyResult(s, result));
        if (!claimSummary()) return;
        const ended = applyResult(INITIAL_COMPRESSION, result);
        const { heading, kind } = summaryHeading(ended.status);
        showLater(() =>
          message(summaryText(ended.finalStats!, ended.skippedFiles, heading, ended.failureReason), {
            title: "Compression Summary",
            kind,
          }).catch(
            (error) => console.error("Failed to show the compression summary:", errorText(error)),
          ),
        );
      } catch (e) {
        const text = failure(e);
        if (errorText(e).includes("cancelled")) {
          setState((s) => ({ ...s, status: "cancelled", message: "Compression cancelled" }));
        } else {
          // One outcome: the figures of a run that answered with a failure are not shown.
          setState((s) => ({ ...s, status: "error", finalStats: undefined, error: `Compression failed: ${text}` }));
        }
      }
    });
  }, [fileDiscovery, selectedInputFolder, selectedOutputFolder, start, isCancelled, claimSummary, showLater]);

  const handleCancel = useCallback(async () => {
    markCancelled();
    try {
      await serviceRef.current.cancelCompression();
      setState((s) =>
        s.status === "compressing" || s.status === "cancelled"
          ? { ...s, status: "cancelled", message: "Compression cancelled" }
          : s,
      );
    } catch (e) {
      clearCancelled();
      setState((s) => ({ ...s, error: `Failed to cancel compression: ${failure(e)}` }));
    }
  }, [markCancelled, clearCancelled]);

  const handleLoadSettings = useCallback(async () => {
    try {
      setConfig(await serviceRef.current.loadCompressionSettings());
    } catch (e) {
      console.error("Failed to load compression settings, using defaults:", errorText(e));
    }
  }, []);

  const handleSaveSettings = useCallback(async (config: EnhancedCompressionConfig) => {
    try {
      await serviceRef.current.saveCompressionSettings(config);
      setConfig(config);
      settingsChanged.emit(["compression_settings"]);
      setState((s) => ({ ...s, message: "Settings saved successfully" }));
    } catch (e) {
      setState((s) => ({ ...s, error: `Failed to save settings: ${failure(e)}` }));
    }
  }, []);

  const reset = useCallback(() => {
    setState(INITIAL_COMPRESSION);
    setInput(null);
    setOutput(null);
    setInputFiles([]);
    setFileDiscovery(null);
    setIsDiscovering(false);
    resetSummary();
  }, [resetSummary]);

  return useMemo(
    () => ({
      compressionState,
      compressionConfig,
      selectedInputFolder,
      selectedOutputFolder,
      inputFiles,
      fileDiscovery,
      isDiscovering,
      skippedFiles: fileDiscovery?.skipped_files ?? [],
      totalFilesScanned: fileDiscovery?.total_files_scanned ?? 0,
      isRunPending,
      handleInputFolderSelect,
      handleOutputFolderSelect,
      handleCompress,
      handleCancel,
      handleSaveSettings,
      handleLoadSettings,
      reset,
    }),
    [
      compressionState,
      compressionConfig,
      selectedInputFolder,
      selectedOutputFolder,
      inputFiles,
      fileDiscovery,
      isDiscovering,
      isRunPending,
      handleInputFolderSelect,
      handleOutputFolderSelect,
      handleCompress,
      handleCancel,
      handleSaveSettings,
      handleLoadSettings,
      reset,
    ],
  );
}

const CompressionContext = createContext<CompressionContextValue | null>(null);

export function useCompressionContext(): CompressionContextValue {
  const value = useContext(CompressionContext);
  if (value === null) throw new Error("useCompressionContext must be used within a CompressionProvider");
  return value;
}

export function CompressionProvider({ children, service }: { children: ReactNode; service?: Service }) {
  const value = useCompression(service);
  return <CompressionContext.Provider value={value}>{children}</CompressionContext.Provider>;
}
