// The HEIC screen's state holder. It sits above every signed-in route, so a conversion goes on
// while the user visits another screen, and the screen shows the current state when it is
// opened again; a sign-out unmounts it and so discards the state.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type {
  FileInfoV2,
  HeicConversionBatchResult,
  HeicConversionConfig,
  HeicDiscoveryResult,
  SkippedFileInfo,
} from "@/generated/commands";
import { message as showMessage, openDialog, type MessageKind, type OpenDialogOptions } from "@/lib/native";
import { SUMMARY_DELAY_MS, useLineClear, useRunGuard } from "@/lib/runGuard";
import { DEFAULT_HEIC_CONFIG, heicConverterService, type HeicConverterService } from "../api/heicConverterService";
import { pageEngineDeps, runConversionBatches, type EngineDeps } from "../engine/conversionEngine";
import { failureReasonLine, mostFrequentReason } from "@/lib/failureReason";
import { settingsChanged, touches } from "@/lib/settingsChanged";
import { clampConfig, conversionEnding, failureText, filterLine, foundLine, summaryText } from "./rules";

export type HeicConversionStatus =
  | "idle"
  | "discovering"
  | "converting"
  | "success"
  | "warning"
  | "error"
  | "cancelled";

export interface HeicConversionState {
  status: HeicConversionStatus;
  progress: number;
  filesCompleted: number;
  totalFiles: number;
  message?: string;
  error?: string;
  finalStats?: HeicConversionBatchResult;
  /** Why the run's files failed, kept with its figures. */
  failureReason?: string;
  conversionStartTime?: number;
}

export const INITIAL_HEIC_STATE: HeicConversionState = { status: "idle", progress: 0, filesCompleted: 0, totalFiles: 0 };

export const SAME_FOLDER_ERROR = "Output folder cannot be the same as input folder. Please choose a different folder.";
export const NO_HEIC_FILES = "No HEIC/HEIF files found in the selected folder";
export const SELECT_BOTH = "Please select both input and output folders and ensure files are discovered";

export interface HeicConverterContextValue {
  conversionState: HeicConversionState;
  conversionConfig: HeicConversionConfig;
  selectedInputFolder: string | null;
  selectedOutputFolder: string | null;
  inputFiles: FileInfoV2[];
  skippedFiles: SkippedFileInfo[];
  totalFilesScanned: number;
  filesToConvert: FileInfoV2[];
  filesToSkip: string[];
  /** True from a start until its run has ended, the session's first answer included. */
  isRunPending: boolean;
  handleInputFolderSelect: () => Promise<void>;
  handleOutputFolderSelect: () => Promise<void>;
  handleConvert: () => Promise<void>;
  handleCancel: () => void;
  handleSaveSettings: (config: HeicConversionConfig) => Promise<void>;
  handleLoadSettings: () => Promise<void>;
  updateConfig: (fields: Partial<HeicConversionConfig>) => void;
  reset: () => void;
}

/** The page's facilities the holder uses; tests give their own. */
export interface HeicConverterDeps {
  service: HeicConverterService;
  openDialog: (options: OpenDialogOptions) => Promise<string | string[] | null>;
  message: (text: string, options: { title?: string; kind?: MessageKind }) => Promise<void>;
  engine: EngineDeps;
}

export const pageHeicDeps: HeicConverterDeps = {
  service: heicConverterService,
  openDialog,
  message: showMessage,
  engine: pageEngineDeps,
};

function onePath(picked: string | string[] | null): string | null {
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked;
}

export function useHeicConverter(deps: HeicConverterDeps = pageHeicDeps): HeicConverterContextValue {
  const [conversionState, setConversionState] = useState<HeicConversionState>(INITIAL_HEIC_STATE);
  const [conversionConfig, setConversionConfig] = useState<HeicConversionConfig>(DEFAULT_HEIC_CONFIG);
  const [selectedInputFolder, setSelectedInputFolder] = useState<string | null>(null);
  const [selectedOutputFolder, setSelectedOutputFolder] = useState<string | null>(null);
  const [inputFiles, setInputFiles] = useState<FileInfoV2[]>([]);
  const [discovery, setDiscovery] = useState<HeicDiscoveryResult | null>(null);
  const [filesToConvert, setFilesToConvert] = useState<FileInfoV2[]>([]);
  const [filesToSkip, setFilesToSkip] = useState<string[]>([]);
  const stopRequested = useRef(false);
  const heldSession = useRef<string | null>(null);
  const summaryAsked = useRef(false);
  // One run at a time: the status turns "converting" only once the session has answered, so
  // a second press before that would start a second run over the same files.
  const { isRunPending, start } = useRunGuard();

  // The handlers read the newest values, whatever render created them.
  const latest = useRef({ selectedInputFolder, selectedOutputFolder, inputFiles, filesToConvert, filesToSkip, conversionConfig });
  latest.current = { selectedInputFolder, selectedOutputFolder, inputFiles, filesToConvert, filesToSkip, conversionConfig };
  const depsRef = useRef(deps);
  depsRef.current = deps;

  const patch = useCallback((fields: Partial<HeicConversionState>) => {
    setConversionState((s) => ({ ...s, ...fields }));
  }, []);

  const handleLoadSettings = useCallback(async () => {
    const stored = await depsRef.current.service.loadConversionSettings();
    setConversionConfig(clampConfig(stored));
  }, []);

  useEffect(() => {
    void handleLoadSettings();
    // A full reset clears the stored conversion settings too: the screen shows the defaults then.
    return settingsChanged.subscribe((change) => {
      if (touches(change, "heic_conversion_config"))
        handleLoadSettings().catch((failure) => console.error("Failed to load conversion settings:", failure));
    });
  }, [handleLoadSettings]);

  // A line shows for 5 s after its latest change; then both lines go.
  const clearLine = useCallback(() => patch({ message: undefined, error: undefined }), [patch]);
  useLineClear(conversionState.message, conversionState.error, clearLine);

  // Answers the files still to convert and those to skip, and shows them.
  const filterAlreadyConverted = useCallback(async (inputFolder: string, outputFolder: string, files: FileInfoV2[]) => {
    try {
      const skip = await depsRef.current.service.getAlreadyConvertedFiles(
        inputFolder,
        outputFolder,
        files.map((f) => f.absolute_path),
      );
      const skipped = new Set(skip);
      const toConvert = files.filter((f) => !skipped.has(f.absolute_path));
      setFilesToSkip(skip);
      setFilesToConvert(toConvert);
      if (skip.length > 0) patch({ message: filterLine(toConvert.length, skip.length) });
      return { toConvert, skip };
    } catch (failure) {
      console.error("Failed to check already converted files:", failure);
      setFilesToConvert(files);
      setFilesToSkip([]);
      return { toConvert: files, skip: [] };
    }
  }, [patch]);

  const handleInputFolderSelect = useCallback(async () => {
    try {
      const path = onePath(await depsRef.current.openDialog({ directory: true, multiple: false, recursive: true }));
      if (!path) return;
      // The reason line belongs to the run over the folder before.
      patch({ status: "discovering", message: "Discovering HEIC files...", failureReason: undefined });
      setFilesToSkip([]);
      setFilesToConvert([]);
      const found = await depsRef.current.service.discoverHeicFiles(path);
      if (found.total_count === 0) {
        patch({ status: "idle", error: NO_HEIC_FILES });
        return;
      }
      setSelectedInputFolder(path);
      setInputFiles(found.files);
      setDiscovery(found);
      patch({ status: "idle", message: foundLine(found.total_count, found.total_size) });
      const output = latest.current.selectedOutputFolder;
      if (output) await filterAlreadyConverted(path, output, found.files);
    } catch (failure) {
      patch({ status: "idle", error: `Failed to discover files: ${failureText(failure)}` });
    }
  }, [patch, filterAlreadyConverted]);

  const handleOutputFolderSelect = useCallback(async () => {
    try {
      const path = onePath(await depsRef.current.openDialog({ directory: true, multiple: false }));
      if (!path) return;
      const { selectedInputFolder: input, inputFiles: files } = latest.current;
      if (path === input) {
        patch({ status: "idle", error: SAME_FOLDER_ERROR });
        return;
      }
      setSelectedOutputFolder(path);
      setConversionState((s) =>
        s.error?.includes("Output folder cannot be the same") ? { ...s, error: undefined } : s,
      );
      if (input && files.length > 0) await filterAlreadyConverted(input, path, files);
    } catch (failure) {
      patch({ status: "idle", error: `Failed to select output folder: ${failureText(failure)}` });
    }
  }, [patch, filterAlreadyConverted]);

  // One run over `files`: its session, the engine, and the session closed as the run ended.
  const runConversion = useCallback(async (
    input: string,
    output: string,
    files: FileInfoV2[],
    skipped: number,
    config: HeicConversionConfig,
  ) => {
    const { service, engine } = depsRef.current;
    stopRequested.current = false;
    summaryAsked.current = false;
    heldSession.current = null;
    // The last run's reason goes now, also when this one fails before its first file.
    patch({ failureReason: undefined });
    let sessionId: string | null = null;
    try {
      sessionId = await service.startConversionSession(input, output, files.length, config);
      heldSession.current = sessionId;
      patch({
        status: "converting",
        progress: 0,
        filesCompleted: 0,
        totalFiles: files.length,
        conversionStartTime: engine.now(),
        message: "Starting conversion...",
        error: undefined,
        finalStats: undefined,
        failureReason: undefined,
      });
      const reasons: string[] = [];
      const result = await runConversionBatches(
        files,
        output,
        input,
        config,
        sessionId,
        {
          onProgress: patch,
          stopRequested: () => stopRequested.current,
          onFileFailed: (reason) => reasons.push(reason),
        },
        engine,
      );
      const failureReason = failureReasonLine(mostFrequentReason(reasons), result.failed);
      result.skipped = skipped;
      if (stopRequested.current) {
        await service.cancelConversionSession(sessionId);
        patch({ status: "cancelled", finalStats: result, failureReason, message: "Conversion cancelled" });
        return;
      }
      // From here the session is closed as completed: a cancel pressed meanwhile comes too late,
      // and the screen says what the history says.
      await service.completeConversionSession(sessionId, result);
      const ending = conversionEnding(result);
      patch({ ...ending.lines, status: ending.status, progress: 100, finalStats: result, failureReason });
      if (!summaryAsked.current) {
        summaryAsked.current = true;
        setTimeout(() => {
          depsRef.current
            .message(summaryText(result, ending.heading, failureReason), { title: "Conversion Summary", kind: ending.kind })
            .catch((failure) => console.error("Failed to show the conversion summary:", failure));
        }, SUMMARY_DELAY_MS);
      }
    } catch (failure) {
      patch({ status: "error", error: `Conversion failed: ${failureText(failure)}` });
      if (sessionId) {
        try {
          await service.cancelConversionSession(sessionId);
        } catch (cancelFailure) {
          console.error("Failed to cancel session:", cancelFailure);
        }
      }
    }
  }, [patch]);

  const handleConvert = useCallback(async () => {
    const { selectedInputFolder: input, selectedOutputFolder: output, filesToConvert: listed } = latest.current;
    const config = latest.current.conversionConfig;
    if (!output || !input || listed.length === 0) {
      patch({ status: "idle", error: SELECT_BOTH });
      return;
    }
    await start(async () => {
      // Files converted since the folders were picked (by an earlier run) are skipped too.
      const { toConvert: files, skip } = await filterAlreadyConverted(input, output, latest.current.inputFiles);
      if (files.length === 0) return;
      await runConversion(input, output, files, skip.length, config);
    });
  }, [patch, start, filterAlreadyConverted, runConversion]);

  const handleCancel = useCallback(() => {
    stopRequested.current = true;
    patch({ message: "Cancelling conversion..." });
  }, [patch]);

  const handleSaveSettings = useCallback(async (config: HeicConversionConfig) => {
    try {
      await depsRef.current.service.saveConversionSettings(config);
      setConversionConfig(config);
      patch({ message: "Settings saved successfully" });
    } catch (failure) {
      patch({ error: `Failed to save settings: ${failureText(failure)}` });
    }
  }, [patch]);

  const updateConfig = useCallback((fields: Partial<HeicConversionConfig>) => {
    setConversionConfig((c) => ({ ...c, ...fields }));
  }, []);

  const reset = useCallback(() => {
    setConversionState(INITIAL_HEIC_STATE);
    setSelectedInputFolder(null);
    setSelectedOutputFolder(null);
    setInputFiles([]);
    setDiscovery(null);
    setFilesToConvert([]);
    setFilesToSkip([]);
    stopRequested.current = false;
    heldSession.current = null;
    summaryAsked.current = false;
  }, []);

  return useMemo(
    () => ({
      conversionState,
      conversionConfig,
      selectedInputFolder,
      selectedOutputFolder,
      inputFiles,
      skippedFiles: discovery?.skipped_files ?? [],
      totalFilesScanned: discovery?.total_files_scanned ?? 0,
      filesToConvert,
      filesToSkip,
      isRunPending,
      handleInputFolderSelect,
      handleOutputFolderSelect,
      handleConvert,
      handleCancel,
      handleSaveSettings,
      handleLoadSettings,
      updateConfig,
      reset,
    }),
    [
      conversionState,
      conversionConfig,
      selectedInputFolder,
      selectedOutputFolder,
      inputFiles,
      discovery,
      filesToConvert,
      filesToSkip,
      isRunPending,
      handleInputFolderSelect,
      handleOutputFolderSelect,
      handleConvert,
      handleCancel,
      handleSaveSettings,
      handleLoadSettings,
      updateConfig,
      reset,
    ],
  );
}

const HeicConverterContext = createContext<HeicConverterContextValue | null>(null);

export function useHeicConverterContext(): HeicConverterContextValue {
  const value = useContext(HeicConverterContext);
  if (value === null) throw new Error("useHeicConverterContext must be used within a HeicConverterProvider");
  return value;
}

export function HeicConverterProvider({ children, deps }: { children: ReactNode; deps?: HeicConverterDeps }) {
  const value = useHeicConverter(deps);
  return <HeicConverterContext.Provider value={value}>{children}</HeicConverterContext.Provider>;
}
