const SIZE_UNITS = ["Bytes", "KB", "MB", "GB", "TB"] as const;

/**
 * A byte count as text: "0 Bytes", "1023 Bytes", "1.5 KB", "1 MB" ... Values are rounded to two
 * decimals with trailing zeros dropped. The units end at TB: 1024 TB and more stay in TB.
 */
export function formatFileSize(bytes: number): string {
  if (bytes === 0) return "0 Bytes";
  const index = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), SIZE_UNITS.length - 1);
  const value = Math.round((bytes / Math.pow(1024, index)) * 100) / 100;
  return `${value} ${SIZE_UNITS[index]}`;
}
