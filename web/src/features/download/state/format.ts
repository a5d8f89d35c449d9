import { formatElapsed, summaryMessage } from "@/lib/progressText";
import type { DownloadTokenSet } from "@/types";

/** A set can be downloaded only when the sign-in handed over its credentials. */
export function isAvailable(set: DownloadTokenSet | undefined | null): set is DownloadTokenSet {
  return !!set?.token?.result;
}

/** The text of the message box that ends a download run. */
export function formatDownloadSummary(
  title: string,
  emoji: string,
  downloaded: number,
  expected: number,
  seconds: number,
  error?: string,
): string {
  return summaryMessage(
    `${emoji} ${title}`,
    [
      `Total files found: ${expected.toLocaleString()}`,
      `Downloaded: ${downloaded.toLocaleString()}`,
      `Time taken: ${formatElapsed(seconds)}`,
    ],
    error,
  );
}
