import { describe, expect, it } from "vitest";
import { formatDownloadSummary } from "@/features/download/state/format";
import { formatElapsed } from "@/lib/progressText";

describe("formatElapsed", () => {
  it.each([
    [0, "< 1s"],
    [1, "1s"],
    [59, "59s"],
    [60, "1m 0s"],
    [125, "2m 5s"],
    [3725, "62m 5s"],
  ])("%d s reads %s", (seconds, text) => expect(formatElapsed(seconds)).toBe(text));
});

describe("formatDownloadSummary", () => {
  it("lists the counts and the time, one fact a line", () => {
    expect(formatDownloadSummary("Download Complete!", "🎉", 98, 100, 125)).toBe(
      ["🎉 Download Complete!", "", "📊 Summary:", "• Total files found: 100", "• Downloaded: 98", "• Time taken: 2m 5s"].join(
        "\n",
      ),
    );
  });

  it("adds the error after an empty line, and groups large counts as the locale does", () => {
    const text = formatDownloadSummary("Download Failed", "❌", 0, 12345, 0, "Failed to download raw images");
    expect(text.split("\n")).toEqual([
      "❌ Download Failed",
      "",
      "📊 Summary:",
      `• Total files found: ${(12345).toLocaleString()}`,
      "• Downloaded: 0",
      "• Time taken: < 1s",
      "",
      "❌ Error: Failed to download raw images",
    ]);
  });
});
