// Why a run's files failed, as the run's summary names it: the reason most of them share (the
// first recorded one on a tie) and how many share it, or one reason alone when that is all the
// run reports.
import type { FailureReason } from "@/generated/commands";

export type { FailureReason };

/** The most frequent of the texts with its count; empty texts are not reasons. Ties go to the first seen. */
export function mostFrequentReason(texts: Iterable<string | null | undefined>): FailureReason | null {
  // A map keeps its keys in the order they were first seen.
  const counts = new Map<string, number>();
  for (const text of texts) if (text) counts.set(text, (counts.get(text) ?? 0) + 1);
  let best: FailureReason | null = null;
  for (const [reason, count] of counts) if (!best || count > best.count) best = { reason, count };
  return best;
}

/**
 * The summary's reason line for `failed` failed files: "Reason: {reason}" when every failed file
 * has it, else the most frequent one with its count; `inHistory` adds where every file's reason
 * can be read. Nothing without a failed file or a reason.
 */
export function failureReasonLine(
  reason: FailureReason | null | undefined,
  failed: number,
  inHistory = true,
): string | undefined {
  if (!reason?.reason || failed <= 0) return undefined;
  if (reason.count >= failed) return failed === 1 ? `Reason: ${reason.reason}` : `Reason (all ${failed} files): ${reason.reason}`;
  const line = `Most frequent reason (${reason.count} of ${failed} failed files): ${reason.reason}`;
  return inHistory ? `${line}. History lists the reason of every file.` : line;
}
