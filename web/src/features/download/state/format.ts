import type { DownloadTokenSet } from "@/types";

/** A set can be downloaded only when the sign-in handed over its credentials. */
export function isAvailable(set: DownloadTokenSet | undefined | null): set is DownloadTokenSet {
  return !!set?.token?.result;
}

/** The time a run took: "< 1s", "{s}s" below a minute, else "{m}m {s}s". */
export function formatElapsed(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s === 0) return "< 1s";
  if (s < 60) return `${s}s`;
  return `${Math.floor(s / 60)}m ${s % 60}s`;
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
  const lines = [
    `${emoji} ${title}`,
    "",
    "📊 Summary:",
    `• Total files found: ${expected.toLocaleString()}`,
    `• Downloaded: ${downloaded.toLocaleString()}`,
    `• Time taken: ${formatElapsed(seconds)}`,
  ];
  if (error) lines.push("", `❌ Error: ${error}`);
  return lines.join("\n");
}
