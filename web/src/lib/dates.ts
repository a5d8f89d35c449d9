const MEDIUM = { month: "short", day: "numeric", year: "numeric" } as const;
const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;

/**
 * An event date in the US-English medium form ("Mar 4, 2025"). A date-time text is shown in local
 * time; a date alone names a calendar day and is shown as that day in every time zone. An empty
 * or unreadable date gives the empty text.
 */
export function formatEventDate(text: string | undefined | null, timeZone?: string): string {
  if (!text) return "";
  const dateOnly = DATE_ONLY.exec(text.trim());
  if (dateOnly) {
    const [, y, m, d] = dateOnly.map(Number);
    const utc = new Date(Date.UTC(y, m - 1, d));
    if (utc.getUTCFullYear() !== y || utc.getUTCMonth() !== m - 1 || utc.getUTCDate() !== d) return "";
    return new Intl.DateTimeFormat("en-US", { ...MEDIUM, timeZone: "UTC" }).format(utc);
  }
  const when = new Date(text);
  if (Number.isNaN(when.getTime())) return "";
  return new Intl.DateTimeFormat("en-US", { ...MEDIUM, timeZone }).format(when);
}

/** The countdown text for r milliseconds left: "Expires in HH:MM:SS", or "Session expired" at 0. */
export function formatCountdown(remainingMs: number): string {
  const r = Math.max(0, remainingMs);
  if (r === 0) return "Session expired";
  const s = Math.floor(r / 1000);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `Expires in ${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}
