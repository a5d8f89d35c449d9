import { describe, expect, it } from "vitest";
import { getOutputFileName } from "@/features/heic/api/heicConverterService";
import { outputFilePath, progressPercent } from "@/features/heic/engine/conversionEngine";
import { isHeic } from "@/features/heic/engine/heicDecoder";
import { clampConfig, filterLine, formatEta, foundLine, rateAndEta, summaryText } from "@/features/heic/state/rules";

/** A file whose first box is `ftyp` with the given four brand bytes. */
function withBrand(brand: string | number[]): Uint8Array {
  const bytes = new Uint8Array(32);
  bytes.set([0, 0, 0, 24, 0x66, 0x74, 0x79, 0x70]);
  bytes.set(typeof brand === "string" ? [...brand].map((c) => c.charCodeAt(0)) : brand, 8);
  return bytes;
}

describe("output names", () => {
  it.each([
    ["IMG_0001.HEIC", "jpeg", "IMG_0001.jpg"],
    ["IMG.heic", "png", "IMG.png"],
    ["IMG.HeIf", "jpeg", "IMG.jpg"],
    ["IMG.heif", "webp", "IMG.png"],
    ["archive.heic.zip", "jpeg", "archive.heic.zip"],
    ["photo.jpg", "jpeg", "photo.jpg"],
    ["heic", "jpeg", "heic"],
    ["two.heic.heic", "jpeg", "two.heic.jpg"],
  ])("%s as %s is %s", (name, format, expected) => {
    expect(getOutputFileName(name, format)).toBe(expected);
  });

  it.each([
    ["/out", "", "IMG.jpg", "/out/IMG.jpg"],
    ["/out", "sub/day1", "IMG.jpg", "/out/sub/day1/IMG.jpg"],
  ])("%s + %s + %s is %s", (folder, relative, name, expected) => {
    expect(outputFilePath(folder, relative, name)).toBe(expected);
  });
});

describe("the brand check", () => {
  it.each([
    ["mif1", true],
    ["msf1", true],
    ["heic", true],
    ["heix", true],
    ["hevc", true],
    ["hevx", true],
    ["avif", false],
    ["HEIC", false],
    ["mif\u0000", false],
  ])("brand %j passes: %s", (brand, passes) => {
    expect(isHeic(withBrand(brand))).toBe(passes);
  });

  it("refuses other files, also ones shorter than the brand", () => {
    const jpeg = Uint8Array.from([0xff, 0xd8, 0xff, 0xe1, 0, 0x10, 0x45, 0x78, 0x69, 0x66, 0, 0]);
    const png = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d, 0x49, 0x48]);
    expect(isHeic(jpeg)).toBe(false);
    expect(isHeic(png)).toBe(false);
    expect(isHeic(new Uint8Array(10))).toBe(false);
    expect(isHeic(new Uint8Array(0))).toBe(false);
  });
});

describe("stored settings are clamped to the sliders' ranges", () => {
  it.each([
    [{ quality: 0.85, parallel_conversions: 3 }, { quality: 0.85, parallel_conversions: 3 }],
    [{ quality: 0, parallel_conversions: 0 }, { quality: 0.1, parallel_conversions: 1 }],
    [{ quality: 1.5, parallel_conversions: 12 }, { quality: 1, parallel_conversions: 6 }],
    [{ quality: -3, parallel_conversions: -1 }, { quality: 0.1, parallel_conversions: 1 }],
    [{ quality: 0.05, parallel_conversions: 2.6 }, { quality: 0.1, parallel_conversions: 3 }],
    [{ quality: Number.NaN, parallel_conversions: Number.NaN }, { quality: 0.85, parallel_conversions: 3 }],
  ])("%j becomes %j", (stored, expected) => {
    expect(clampConfig({ ...stored, output_format: "png" })).toEqual({ ...expected, output_format: "png" });
  });
});

describe("texts", () => {
  it.each([
    [1, 1048576, "Found 1 HEIC file (1.0 MB) ready to convert"],
    [5, 3.26 * 1048576, "Found 5 HEIC files (3.3 MB) ready to convert"],
    [2, 0, "Found 2 HEIC files (0.0 MB) ready to convert"],
  ])("found line for %d files of %d bytes", (n, size, text) => {
    expect(foundLine(n, size)).toBe(text);
  });

  it("the filter line has no singular forms", () => {
    expect(filterLine(1, 1)).toBe("1 file to convert, 1 already converted (will be skipped)");
    expect(filterLine(0, 5)).toBe("0 files to convert, 5 already converted (will be skipped)");
  });

  it("the summary box lists the run's counts and sizes", () => {
    const result = {
      total_files: 7,
      successful: 5,
      failed: 2,
      skipped: 3,
      total_input_size: 1536,
      total_output_size: 0,
    };
    expect(summaryText(result).split("\n")).toEqual([
      "🎉 HEIC Conversion Complete!",
      "",
      "📊 Summary:",
      "• Files converted: 5/7",
      "• Failed files: 2",
      "• Skipped (already converted): 3",
      "• Total input size: 1.5 KB",
      "• Total output size: 0 Bytes",
    ]);
  });
});

describe("progress, rate and ETA", () => {
  it.each([
    [3, 7, 43],
    [6, 7, 86],
    [7, 7, 100],
    [1, 8, 13], // 12.5 rounds up
    [0, 0, 0],
  ])("%d of %d is %d%%", (done, total, percent) => {
    expect(progressPercent(done, total)).toBe(percent);
  });

  it.each([
    [3900, "1h 5m"],
    [75, "1m 15s"],
    [59.4, "59s"],
    [0, "—"],
    [Number.POSITIVE_INFINITY, "—"],
    [Number.NaN, "—"],
  ])("an ETA of %d s reads %s", (seconds, text) => {
    expect(formatEta(seconds)).toBe(text);
  });

  it("rates from the start time and the files finished", () => {
    expect(rateAndEta(1_000, 0, 10, 61_000)).toEqual({ rate: "0.0 files/min", eta: "—" });
    expect(rateAndEta(1_000, 4, 10, 61_000)).toEqual({ rate: "4.0 files/min", eta: "1m 30s" });
    expect(rateAndEta(1_000, 10, 10, 31_000)).toEqual({ rate: "20.0 files/min", eta: "—" });
    // A clock behind the start time counts as no time elapsed.
    expect(rateAndEta(5_000, 2, 10, 1_000)).toEqual({ rate: "0.0 files/min", eta: "—" });
  });
});
