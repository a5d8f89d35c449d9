// The conversion engine with stand-ins for the file facility, the decoder and the native
// commands: batches, progress, the stop request, records and the failure texts.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { FileInfoV2, HeicConversionRecord } from "@/generated/commands";
import { runConversionBatches, type EngineDeps } from "@/features/heic/engine/conversionEngine";

const HEIC = Uint8Array.from([0, 0, 0, 24, 0x66, 0x74, 0x79, 0x70, 0x68, 0x65, 0x69, 0x63, 0, 0, 0, 0]);
const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d, 0x49, 0x48, 0x44, 0x52]);

const file = (name: string, relative = "", size = 100): FileInfoV2 => ({
  absolute_path: `/in/${relative ? relative + "/" : ""}${name}`,
  relative_path: relative,
  file_name: name,
  size,
});

interface Harness {
  deps: EngineDeps;
  saved: Array<{ folder: string; relative: string; name: string; size: number }>;
  records: HeicConversionRecord[];
  /** Files whose conversion has started, in order. */
  started: string[];
}

function harness(over: Partial<{ contents: Record<string, Uint8Array | Error>; convert: EngineDeps["convert"] }> = {}): Harness {
  const h: Harness = { saved: [], records: [], started: [], deps: undefined as never };
  h.deps = {
    readFile: async (path) => {
      h.started.push(path);
      const content = over.contents?.[path] ?? HEIC;
      if (content instanceof Error) throw content;
      return content;
    },
    convert: over.convert ?? (async (_bytes, type) => new Uint8Array(type === "image/jpeg" ? 40 : 60)),
    service: {
      saveConvertedFile: async (folder, relative, name, data) => {
        h.saved.push({ folder, relative, name, size: data.length });
        return `${folder}/${name}`;
      },
      recordConversion: async (record) => {
        h.records.push(record);
      },
    },
    now: () => 1_700_000_000_500,
  };
  return h;
}

const config = (parallel: number, format = "jpeg") => ({ quality: 0.85, parallel_conversions: parallel, output_format: format });

afterEach(() => vi.restoreAllMocks());

describe("runConversionBatches", () => {
  it("runs 7 files as batches of 3, 3 and 1 with progress after each", async () => {
    const h = harness();
    const files = Array.from({ length: 7 }, (_, i) => file(`IMG_${i}.HEIC`, i % 2 ? "sub/day1" : "", 1000 + i));
    const progress: number[][] = [];
    const starts: number[] = [];
    const result = await runConversionBatches(files, "/out", "/in", config(3), "S", {
      onProgress: (p) => {
        progress.push([p.progress, p.filesCompleted, p.totalFiles]);
        starts.push(h.started.length);
      },
      stopRequested: () => false,
    }, h.deps);
    expect(progress).toEqual([
      [43, 3, 7],
      [86, 6, 7],
      [100, 7, 7],
    ]);
    // A batch is finished before the next one starts.
    expect(starts).toEqual([3, 6, 7]);
    expect(result).toEqual({
      total_files: 7,
      successful: 7,
      failed: 0,
      skipped: 0,
      total_input_size: 7021,
      total_output_size: 280,
    });
    expect(h.saved[1]).toEqual({ folder: "/out", relative: "sub/day1", name: "IMG_1.jpg", size: 40 });
    expect(h.records[0]).toEqual({
      id: "S-/in/IMG_0.HEIC",
      input_folder: "/in",
      output_folder: "/out",
      input_file_path: "/in/IMG_0.HEIC",
      output_file_path: "/out/IMG_0.jpg",
      input_size: 1000,
      output_size: 40,
      timestamp: 1_700_000_000,
      success: true,
    });
    expect(h.records[1].output_file_path).toBe("/out/sub/day1/IMG_1.jpg");
  });

  it("stops before the next batch; the batch in flight is finished and recorded", async () => {
    const h = harness();
    const files = Array.from({ length: 9 }, (_, i) => file(`f${i}.heic`, "", 10));
    let stop = false;
    const result = await runConversionBatches(files, "/out", "/in", config(3), "S", {
      onProgress: () => {},
      // The stop request arrives while the second batch is in flight.
      stopRequested: () => {
        if (h.started.length > 3) stop = true;
        return stop;
      },
    }, h.deps);
    expect(h.started).toHaveLength(6);
    expect(h.records).toHaveLength(6);
    expect(result.successful + result.failed).toBe(6);
    expect(result.total_files).toBe(9);
    expect(result.total_input_size).toBe(90);
  });

  it("fails each bad file with its text, records it, and goes on", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const truncated = HEIC.slice();
    truncated[15] = 1;
    const h = harness({
      contents: {
        "/in/fake.heic": PNG,
        "/in/gone.heic": new Error("failed to read /in/gone.heic: No such file or directory"),
        "/in/cut.heic": truncated,
      },
      convert: async (bytes) => {
        if (bytes[15] === 1) throw new Error("Error: HEIF processing error");
        return new Uint8Array(50);
      },
    });
    h.deps.service.saveConvertedFile = async (_f, _r, name) => {
      if (name === "locked.png") throw new Error("Failed to save converted file: Failed to write file: Permission denied");
      return name;
    };
    // A refused record leaves the file counted by its outcome.
    let refused = 0;
    h.deps.service.recordConversion = async (record) => {
      if (record.input_file_path === "/in/good.heic" && refused++ === 0) throw new Error("Failed to record conversion: disk full");
      h.records.push(record);
    };
    const files = ["good.heic", "fake.heic", "gone.heic", "cut.heic", "locked.heic"].map((n) => file(n));
    const result = await runConversionBatches(files, "/out", "/in", config(2, "png"), "S", {
      onProgress: () => {},
      stopRequested: () => false,
    }, h.deps);
    expect(result).toMatchObject({ total_files: 5, successful: 1, failed: 4, total_output_size: 50 });
    expect(Object.fromEntries(h.records.map((r) => [r.input_file_path, [r.success, r.error_message, r.output_size]]))).toEqual({
      "/in/fake.heic": [false, "File is not a valid HEIC/HEIF image", undefined],
      "/in/gone.heic": [false, "failed to read /in/gone.heic: No such file or directory", undefined],
      "/in/cut.heic": [false, "Error: HEIF processing error", undefined],
      "/in/locked.heic": [false, "Failed to save converted file: Failed to write file: Permission denied", undefined],
    });
    expect(console.warn).toHaveBeenCalledWith("Failed to record conversion:", "Failed to record conversion: disk full");
  });

  it("a batch size of 0 from anywhere still runs one file at a time", async () => {
    const h = harness();
    const progress: number[] = [];
    const result = await runConversionBatches([file("a.heic"), file("b.heic")], "/out", "/in", config(0), "S", {
      onProgress: (p) => progress.push(p.filesCompleted),
      stopRequested: () => false,
    }, h.deps);
    expect(progress).toEqual([1, 2]);
    expect(result.successful).toBe(2);
  });

  it("two sources that differ only in the extension both give IMG.jpg and both succeed", async () => {
    const h = harness();
    const result = await runConversionBatches([file("IMG.heic"), file("IMG.HEIF")], "/out", "/in", config(2), "S", {
      onProgress: () => {},
      stopRequested: () => false,
    }, h.deps);
    expect(h.saved.map((s) => s.name)).toEqual(["IMG.jpg", "IMG.jpg"]);
    expect(result.successful).toBe(2);
  });
});
