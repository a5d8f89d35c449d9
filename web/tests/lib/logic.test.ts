import { describe, expect, it } from "vitest";
import { cn } from "@/lib/cn";
import { formatCountdown, formatEventDate } from "@/lib/dates";
import { failureReasonLine, mostFrequentReason } from "@/lib/failureReason";
import { stripEscapes } from "@/lib/logMirror";
import { maskSecrets, maskSecretsInText } from "@/lib/redact";
import { settingsChanged } from "@/lib/settingsChanged";

describe("event date", () => {
  const zones = ["Pacific/Honolulu", "America/Los_Angeles", "UTC", "Asia/Tokyo", "Pacific/Kiritimati"];
  it.each(zones)("a date alone is that calendar day in %s", (zone) => {
    expect(formatEventDate("2025-03-04", zone)).toBe("Mar 4, 2025");
  });

  it("a date-time is shown in local time", () => {
    expect(formatEventDate("2025-03-04T23:30:00Z", "UTC")).toBe("Mar 4, 2025");
    expect(formatEventDate("2025-03-04T23:30:00Z", "Asia/Tokyo")).toBe("Mar 5, 2025");
    expect(formatEventDate("2025-03-04T02:00:00Z", "America/Los_Angeles")).toBe("Mar 3, 2025");
  });

  it.each(["", "soon", "2025-02-30", undefined])("%j shows nothing", (text) => {
    expect(formatEventDate(text)).toBe("");
  });
});

describe("countdown", () => {
  it.each([
    [12 * 3600 * 1000, "Expires in 12:00:00"],
    [12 * 3600 * 1000 - 1, "Expires in 11:59:59"],
    [61_000, "Expires in 00:01:01"],
    [999, "Expires in 00:00:00"],
    [0, "Session expired"],
    [-5000, "Session expired"],
    [100 * 3600 * 1000, "Expires in 100:00:00"],
  ])("%d ms left reads %s", (ms, text) => {
    expect(formatCountdown(ms)).toBe(text);
  });
});

describe("credential masking", () => {
  it("replaces credential members at any depth and keeps the rest", () => {
    const body = {
      success: true,
      message: "ok",
      result: { accessKeyId: "AK", secretAccessKey: "SK", sessionToken: "ST", region: "auto" },
      download_tokens: { raw_images: { bucket: "b", paths: ["p"], token: { result: { accessKeyId: "AK2" } } } },
      list: [{ password: "pw", access_token: "at" }],
    };
    expect(maskSecrets(body)).toEqual({
      success: true,
      message: "ok",
      result: { accessKeyId: "***", secretAccessKey: "***", sessionToken: "***", region: "auto" },
      download_tokens: { raw_images: { bucket: "b", paths: ["p"], token: "***" } },
      list: [{ password: "***", access_token: "***" }],
    });
  });

  it("masks JSON members inside free text", () => {
    const text = 'upstream said {"sessionToken": "abc\\"def", "secretAccessKey":"xyz", "token": {"a": 1}, "count": 3}';
    const masked = maskSecretsInText(text);
    expect(masked).not.toMatch(/abc|xyz|"a": 1/);
    expect(masked).toContain('"count": 3');
    expect(maskSecretsInText("Forbidden")).toBe("Forbidden");
  });
});

describe("log mirror", () => {
  it("removes terminal escape sequences", () => {
    expect(stripEscapes("\u001b[32mINFO\u001b[0m done \u001b[1;31mred\u001b[m")).toBe("INFO done red");
    expect(stripEscapes("plain [text]")).toBe("plain [text]");
  });
});

describe("settingsChanged", () => {
  it("calls listeners in subscription order until they unsubscribe", () => {
    const seen: string[] = [];
    const offA = settingsChanged.subscribe(() => seen.push("a"));
    const offB = settingsChanged.subscribe(() => seen.push("b"));
    settingsChanged.emit();
    offA();
    settingsChanged.emit();
    offB();
    settingsChanged.emit();
    expect(seen).toEqual(["a", "b", "b"]);
  });
});

describe("failure reasons", () => {
  const FULL = "Failed to write file: No space left on device";
  it.each([
    ["none", [], null],
    ["texts missing", [null, undefined, ""], null],
    ["one", [FULL], { reason: FULL, count: 1 }],
    ["the most frequent", ["a", FULL, "b", FULL], { reason: FULL, count: 2 }],
    ["a tie goes to the first seen", ["a", "b", "b", "a"], { reason: "a", count: 2 }],
  ])("%s", (_, texts, top) => expect(mostFrequentReason(texts)).toEqual(top));

  it.each([
    ["no failed file", { reason: FULL, count: 1 }, 0, true, undefined],
    ["no reason", null, 3, true, undefined],
    ["one failed file", { reason: FULL, count: 1 }, 1, true, `Reason: ${FULL}`],
    ["all share it", { reason: FULL, count: 19 }, 19, true, `Reason (all 19 files): ${FULL}`],
    [
      "most share it",
      { reason: FULL, count: 6 },
      9,
      true,
      `Most frequent reason (6 of 9 failed files): ${FULL}. History lists the reason of every file.`,
    ],
    ["a run History does not hold", { reason: FULL, count: 2 }, 5, false, `Most frequent reason (2 of 5 failed files): ${FULL}`],
  ])("the line when %s", (_, reason, failed, inHistory, line) =>
    expect(failureReasonLine(reason, failed, inHistory)).toBe(line),
  );
});

describe("class names", () => {
  it.each([
    ["a later padding over a side's own", ["p-4 pt-0", "p-6"], "p-6"],
    ["a side's padding over the axis", ["px-3", "pl-9"], "px-3 pl-9"],
    ["a later border colour, the false part left out", ["border border-input", false, "border-red-500"], "border border-red-500"],
    ["an arbitrary text size over a named one", ["text-xs font-medium", "text-[10px]"], "font-medium text-[10px]"],
    ["a text colour beside a text size", ["text-xs", "text-muted-foreground"], "text-xs text-muted-foreground"],
  ])("%s", (_what, parts, merged) => {
    expect(cn(...parts)).toBe(merged);
  });
});

