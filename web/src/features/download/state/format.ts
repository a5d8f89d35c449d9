import { noun } from "@/lib/plural";
import { formatElapsed, summaryMessage } from "@/lib/progressText";
import type { DownloadTokenSet } from "@/types";

/** A set can be downloaded only when the sign-in handed over its credentials. */
export function isAvailable(set: DownloadTokenSet | undefined | null): set is DownloadTokenSet {
  return !!set?.token?.result;
}

/**
 * The text of the message box that ends a download run. `skipped` counts the files kept
 * because they existed already; they are not among the `downloaded` ones. `reason` is the
 * native side's own account of what failed, shown under the error.
 */
export function formatDownloadSummary(
  title: string,
  emoji: string,
  downloaded: number,
  expected: number,
  seconds: number,
  error?: string,
  skipped = 0,
  reason?: string,
): string {
  return summaryMessage(
    `${emoji} ${title}`,
    [
      `Total files found: ${expected.toLocaleString()}`,
      `Downloaded: ${downloaded.toLocaleString()}`,
      ...(skipped > 0 ? [`Skipped (already exist): ${skipped.toLocaleString()}`] : []),
      `Time taken: ${formatElapsed(seconds)}`,
    ],
    reason && error ? `${error}\n${reason}` : error,
  );
}

/** The success line; files that existed already are named apart from the downloaded ones. */
export function downloadedLine(downloaded: number, skipped: number, type: string): string {
  const kept = skipped > 0 ? ` (${skipped} already existed and were skipped)` : "";
  return `Successfully downloaded ${downloaded} ${type} ${noun(downloaded, "image")}!${kept}`;
}
