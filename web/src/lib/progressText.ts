// The texts the run screens share: the time a run took, the time it has left, its rate in
// files per minute, and the message box that sums it up.

/** "—" for a time that is not a finite number above 0; else "1h 5m", "1m 15s" or "42s". */
export function formatEta(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return "—";
  const m = Math.floor(seconds / 60);
  const s = Math.round(seconds - m * 60);
  if (m >= 60) return `${Math.floor(m / 60)}h ${m % 60}m`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

export interface RateAndEta {
  rate: string;
  eta: string;
}

/** A run's rate ("{n} files/min") and ETA, from its start time and the files it finished. */
export function filesRateAndEta(startTime: number, filesCompleted: number, totalFiles: number, now: number): RateAndEta {
  const elapsed = Math.max(0, (now - startTime) / 1000);
  const done = Math.max(0, filesCompleted);
  const perSecond = done > 0 && elapsed > 0 ? done / elapsed : 0;
  const remaining = Math.max(0, totalFiles - done);
  const eta = perSecond > 0 ? remaining / perSecond : 0;
  return { rate: `${(perSecond * 60).toFixed(1)} files/min`, eta: formatEta(eta) };
}

/** The time a run took: "< 1s", "{s}s" below a minute, else "{m}m {s}s" (60 s give "1m 0s"). */
export function formatElapsed(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s === 0) return "< 1s";
  if (s < 60) return `${s}s`;
  return `${Math.floor(s / 60)}m ${s % 60}s`;
}

/** Whole seconds since `start`, rounded; 0 without a start. */
export function secondsSince(start: number | undefined, now: number): number {
  return start ? Math.max(0, Math.round((now - start) / 1000)) : 0;
}

/**
 * The text of the message box that ends a run: its heading, a blank line, "📊 Summary:" and
 * one "• " line per item, then a blank line and "❌ Error: {error}" when the run failed.
 */
export function summaryMessage(heading: string, items: string[], error?: string): string {
  const lines = [heading, "", "📊 Summary:", ...items.map((item) => `• ${item}`)];
  if (error) lines.push("", `❌ Error: ${error}`);
  return lines.join("\n");
}
