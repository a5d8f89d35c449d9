// The five shared-state holders that sit above every signed-in route, so that a screen's running
// work survives a visit to another screen and nothing of it survives a sign-out. Each screen's
// own module fills its holder with that screen's state and operations; until then a holder keeps
// the fields the layout reads and a `reset`.

import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import type { FileDiscoveryResult, SkippedFileInfo } from "@/generated/commands";

function makeAccessor<T>(context: React.Context<T | null>, message: string) {
  return function useHolder(): T {
    const value = useContext(context);
    if (value === null) throw new Error(message);
    return value;
  };
}

// ---- upload --------------------------------------------------------------------------------------

export interface UploadState {
  status: "idle" | "uploading" | "success" | "error";
  progress: number;
  uploaded: number;
  skipped: number;
  failed: number;
  totalFiles?: number;
  currentFile?: string;
  message?: string;
  error?: string;
  uploadStartTime?: number;
}

const INITIAL_UPLOAD: UploadState = { status: "idle", progress: 0, uploaded: 0, skipped: 0, failed: 0 };

export interface UploadContextValue {
  uploadState: UploadState;
  selectedFolder: string | null;
  files: string[];
  skippedFiles: SkippedFileInfo[];
  totalFilesScanned: number;
  reset: () => void;
}

const UploadContext = createContext<UploadContextValue | null>(null);
export const useUploadContext = makeAccessor(UploadContext, "useUploadContext must be used within an UploadProvider");

export function UploadProvider({ children }: { children: ReactNode }) {
  const [uploadState, setUploadState] = useState(INITIAL_UPLOAD);
  const [selectedFolder, setSelectedFolder] = useState<string | null>(null);
  const [files, setFiles] = useState<string[]>([]);
  const [skippedFiles, setSkippedFiles] = useState<SkippedFileInfo[]>([]);
  const [totalFilesScanned, setTotalFilesScanned] = useState(0);
  const reset = useCallback(() => {
    setUploadState(INITIAL_UPLOAD);
    setSelectedFolder(null);
    setFiles([]);
    setSkippedFiles([]);
    setTotalFilesScanned(0);
  }, []);
  const value = useMemo(
    () => ({ uploadState, selectedFolder, files, skippedFiles, totalFilesScanned, reset }),
    [uploadState, selectedFolder, files, skippedFiles, totalFilesScanned, reset],
  );
  return <UploadContext.Provider value={value}>{children}</UploadContext.Provider>;
}

// ---- compression ---------------------------------------------------------------------------------

export interface CompressionState {
  status: "idle" | "compressing" | "success" | "error" | "cancelled";
  progress: number;
  filesCompleted: number;
  totalFiles: number;
  message?: string;
  error?: string;
  compressionStartTime?: number;
}

const INITIAL_COMPRESSION: CompressionState = { status: "idle", progress: 0, filesCompleted: 0, totalFiles: 0 };

export interface CompressionContextValue {
  compressionState: CompressionState;
  selectedInputFolder: string | null;
  selectedOutputFolder: string | null;
  fileDiscovery: FileDiscoveryResult | null;
  skippedFiles: SkippedFileInfo[];
  totalFilesScanned: number;
  reset: () => void;
}

const CompressionContext = createContext<CompressionContextValue | null>(null);
export const useCompressionContext = makeAccessor(
  CompressionContext,
  "useCompressionContext must be used within a CompressionProvider",
);

export function CompressionProvider({ children }: { children: ReactNode }) {
  const [compressionState, setCompressionState] = useState(INITIAL_COMPRESSION);
  const [selectedInputFolder, setInput] = useState<string | null>(null);
  const [selectedOutputFolder, setOutput] = useState<string | null>(null);
  const [fileDiscovery, setFileDiscovery] = useState<FileDiscoveryResult | null>(null);
  const reset = useCallback(() => {
    setCompressionState(INITIAL_COMPRESSION);
    setInput(null);
    setOutput(null);
    setFileDiscovery(null);
  }, []);
  const value = useMemo(
    () => ({
      compressionState,
      selectedInputFolder,
      selectedOutputFolder,
      fileDiscovery,
      skippedFiles: fileDiscovery?.skipped_files ?? [],
      totalFilesScanned: fileDiscovery?.total_files_scanned ?? 0,
      reset,
    }),
    [compressionState, selectedInputFolder, selectedOutputFolder, fileDiscovery, reset],
  );
  return <CompressionContext.Provider value={value}>{children}</CompressionContext.Provider>;
}

// ---- HEIC conversion -----------------------------------------------------------------------------

export {
  HeicConverterProvider,
  useHeicConverterContext,
  type HeicConverterContextValue,
} from "@/features/heic/state/useHeicConverter";
import { HeicConverterProvider } from "@/features/heic/state/useHeicConverter";

// ---- large upload --------------------------------------------------------------------------------

export interface LargeUploadContextValue {
  files: unknown[];
  isUploading: boolean;
  completedFiles: number;
  failedFiles: number;
  clearQueue: () => void;
}

const LargeUploadContext = createContext<LargeUploadContextValue | null>(null);
export const useLargeUploadContext = makeAccessor(
  LargeUploadContext,
  "useLargeUploadContext must be used within a LargeUploadProvider",
);

export function LargeUploadProvider({ children }: { children: ReactNode }) {
  const [files, setFiles] = useState<unknown[]>([]);
  const clearQueue = useCallback(() => setFiles([]), []);
  const value = useMemo(
    () => ({ files, isUploading: false, completedFiles: 0, failedFiles: 0, clearQueue }),
    [files, clearQueue],
  );
  return <LargeUploadContext.Provider value={value}>{children}</LargeUploadContext.Provider>;
}

// ---- download ------------------------------------------------------------------------------------

export interface DownloadContextValue {
  downloadFolder: string;
  setDownloadFolder: (path: string) => void;
  isDownloading: boolean;
  error: string | null;
  success: string | null;
  clearMessages: () => void;
}

const DownloadContext = createContext<DownloadContextValue | null>(null);
export const useDownloadContext = makeAccessor(
  DownloadContext,
  "useDownloadContext must be used within a DownloadProvider",
);

export function DownloadProvider({ children }: { children: ReactNode }) {
  const [downloadFolder, setDownloadFolder] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const clearMessages = useCallback(() => {
    setError(null);
    setSuccess(null);
  }, []);
  const value = useMemo(
    () => ({ downloadFolder, setDownloadFolder, isDownloading: false, error, success, clearMessages }),
    [downloadFolder, error, success, clearMessages],
  );
  return <DownloadContext.Provider value={value}>{children}</DownloadContext.Provider>;
}

/** The five holders, outermost first, as they wrap the layout. */
export function SharedStateHolders({ children }: { children: ReactNode }) {
  return (
    <UploadProvider>
      <CompressionProvider>
        <HeicConverterProvider>
          <LargeUploadProvider>
            <DownloadProvider>{children}</DownloadProvider>
          </LargeUploadProvider>
        </HeicConverterProvider>
      </CompressionProvider>
    </UploadProvider>
  );
}
