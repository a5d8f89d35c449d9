// The five shared-state holders that sit above every signed-in route, so that a screen's running
// work survives a visit to another screen and nothing of it survives a sign-out. Each screen's
// own module fills its holder with that screen's state and operations; until then a holder keeps
// the fields the layout reads and a `reset`.

import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";

function makeAccessor<T>(context: React.Context<T | null>, message: string) {
  return function useHolder(): T {
    const value = useContext(context);
    if (value === null) throw new Error(message);
    return value;
  };
}

// ---- upload --------------------------------------------------------------------------------------

import { UploadProvider, useUploadContext } from "@/features/upload/state/useUpload";

export { UploadProvider, useUploadContext };
export type { UploadContextValue } from "@/features/upload/state/useUpload";
export type { UploadState } from "@/features/upload/state/uploadLogic";

// ---- compression ---------------------------------------------------------------------------------

import { CompressionProvider, useCompressionContext } from "@/features/compress/state/useCompression";

export { CompressionProvider, useCompressionContext };
export type { CompressionContextValue } from "@/features/compress/state/useCompression";
export type { CompressionState } from "@/features/compress/state/compressionLogic";

// ---- HEIC conversion -----------------------------------------------------------------------------

export {
  HeicConverterProvider,
  useHeicConverterContext,
  type HeicConverterContextValue,
} from "@/features/heic/state/useHeicConverter";
import { HeicConverterProvider } from "@/features/heic/state/useHeicConverter";

// ---- large upload --------------------------------------------------------------------------------

export {
  LargeUploadProvider,
  useLargeUploadContext,
  type LargeUploadContextValue,
} from "@/features/large-upload/state/LargeUploadProvider";
import { LargeUploadProvider } from "@/features/large-upload/state/LargeUploadProvider";

// ---- download ------------------------------------------------------------------------------------

export { DownloadProvider, useDownloadContext, type DownloadContextValue } from "@/features/download/state/DownloadProvider";
import { DownloadProvider } from "@/features/download/state/DownloadProvider";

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
