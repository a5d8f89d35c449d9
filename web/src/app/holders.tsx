// The five shared-state holders that sit above every signed-in route, so that a screen's running
// work survives a visit to another screen and nothing of it survives a sign-out. Each screen's
// own module holds its state and operations; this file gathers them for the layout.

import type { ReactNode } from "react";
import { CompressionProvider } from "@/features/compress/state/useCompression";
import { DownloadProvider } from "@/features/download/state/DownloadProvider";
import { HeicConverterProvider } from "@/features/heic/state/useHeicConverter";
import { LargeUploadProvider } from "@/features/large-upload/state/LargeUploadProvider";
import { UploadProvider } from "@/features/upload/state/useUpload";

export { UploadProvider, useUploadContext, type UploadContextValue } from "@/features/upload/state/useUpload";
export type { UploadState } from "@/features/upload/state/uploadLogic";
export {
  CompressionProvider,
  useCompressionContext,
  type CompressionContextValue,
} from "@/features/compress/state/useCompression";
export type { CompressionState } from "@/features/compress/state/compressionLogic";
export {
  HeicConverterProvider,
  useHeicConverterContext,
  type HeicConverterContextValue,
} from "@/features/heic/state/useHeicConverter";
export {
  LargeUploadProvider,
  useLargeUploadContext,
  type LargeUploadContextValue,
} from "@/features/large-upload/state/LargeUploadProvider";
export { DownloadProvider, useDownloadContext, type DownloadContextValue } from "@/features/download/state/DownloadProvider";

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
