// Byte counts, rates and remaining times as the large-upload screen shows them.

const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

/** "0 B", "1.5 KB", "1 MB": binary steps, two decimals at most, trailing zeros dropped. */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes === 0) return "0 B";
  const k = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(Math.abs(bytes)) / Math.log(1024))));
  return `${parseFloat((bytes / 1024 ** k).toFixed(2))} ${UNITS[k]}`;
}

/** A rate in bytes per second, as "2.5 MB/s". */
export function formatSpeed(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

/**
 * The time `bytesLeft` takes at `bytesPerSecond`: "45s", "1m 30s", "1h 2m". Nothing left (a
 * file whose size was unknown when it was queued may send more than its size) reads "0s".
 */
export function formatTimeRemaining(bytesLeft: number, bytesPerSecond: number): string {
  const t = Math.max(0, bytesLeft) / bytesPerSecond;
  if (t < 60) return `${Math.ceil(t)}s`;
  if (t < 3600) return `${Math.floor(t / 60)}m ${Math.ceil(t % 60)}s`;
  return `${Math.floor(t / 3600)}h ${Math.ceil((t % 3600) / 60)}m`;
}
