import type { OperationSession } from "@/generated/commands";

const TYPE_LABELS: Record<string, string> = {
  upload: "Upload",
  compression: "Compression",
  large_upload: "Large Upload",
  heic_conversion: "HEIC Conversion",
};

/** The label of an operation type; an unknown type shows its own text with a capital first letter. */
export function operationLabel(type: string): string {
  return TYPE_LABELS[type] ?? type.charAt(0).toUpperCase() + type.slice(1);
}

/** Seconds between start and end: "59s", "1m 0s", "60m 0s"; null when the session has no end. */
export function formatDuration(session: Pick<OperationSession, "start_timestamp" | "end_timestamp">): string | null {
  const end = session.end_timestamp;
  if (!end) return null;
  const d = end - session.start_timestamp;
  if (d < 60) return `${d}s`;
  return `${Math.floor(d / 60)}m ${d % 60}s`;
}

/** The start time in the runtime's local date-and-time form. */
export function formatStartTime(startSeconds: number): string {
  return new Date(startSeconds * 1000).toLocaleString();
}

/** A count with the locale's digit grouping. */
export function grouped(n: number): string {
  return n.toLocaleString();
}
