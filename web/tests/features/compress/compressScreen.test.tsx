// @vitest-environment jsdom
// The compress screen's rules as tables, and its state holder over a stand-in for the window
// host that answers the commands and delivers the two run events.
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  applyProgress,
  foundMessage,
  formatEta,
  INITIAL_COMPRESSION,
  outputInsideInput,
  rateAndEta,
  SAME_FOLDER_ERROR,
  summaryText,
  type CompressionState,
} from "@/features/compress/state/compressionLogic";
import { useCompression } from "@/features/compress/state/useCompression";
import type { FileDiscoveryResult } from "@/generated/commands";
import { SUMMARY_DELAY_MS } from "@/lib/runGuard";
import { installFakeNative, type FakeNative } from "../../support/fakeNative";

describe("rate and ETA", () => {
  it.each([
    [3900, "1h 5m"],
    [3600, "1h 0m"],
    [75, "1m 15s"],
    [59.4, "59s"],
    [0.6, "1s"],
    [0, "—"],
    [-3, "—"],
    [Infinity, "—"],
    [NaN, "—"],
  ])("an ETA of %d s reads %s", (t, text) => expect(formatEta(t)).toBe(text));

  const running = (extra: Partial<CompressionState>): CompressionState => ({
    ...INITIAL_COMPRESSION,
    status: "compressing",
    compressionStartTime: 1_000,
    totalFiles: 100,
    ...extra,
  });
  it.each([
    ["nothing finished yet", running({ filesCompleted: 0 }), 61_000, { rate: "0.0 files/min", eta: "—" }],
    ["10 of 100 in 60 s", running({ filesCompleted: 10 }), 61_000, { rate: "10.0 files/min", eta: "9m 0s" }],
    ["all done", running({ filesCompleted: 100 }), 61_000, { rate: "100.0 files/min", eta: "—" }],
    ["a clock behind the start", running({ filesCompleted: 5 }), 0, { rate: "0.0 files/min", eta: "—" }],
    ["not compressing", running({ status: "success", filesCompleted: 5 }), 61_000, null],
    ["no total", running({ totalFiles: 0 }), 61_000, null],
    ["no start time", running({ compressionStartTime: undefined }), 61_000, null],
  ])("%s", (_, state, now, expected) => expect(rateAndEta(state, now)).toEqual(expected));
});

describe("progress events", () => {
  it.each([
    [{ files_completed: 1, total_files: 3 }, { progress: 33, filesCompleted: 1, totalFiles: 3 }],
    [{ files_completed: 1, total_files: 8 }, { progress: 13, filesCompleted: 1, totalFiles: 8 }],
    [{ files_completed: 9, total_files: 4 }, { progress: 100, filesCompleted: 4, totalFiles: 4 }],
    [{ files_completed: 5, total_files: 0 }, { progress: 0, filesCompleted: 0, totalFiles: 0 }],
    [{ files_completed: -2, total_files: -1 }, { progress: 0, filesCompleted: 0, totalFiles: 0 }],
    [{}, { progress: 0, filesCompleted: 0, totalFiles: 0 }],
  ])("%j moves the figures only", (payload, figures) => {
    const before: CompressionState = { ...INITIAL_COMPRESSION, status: "cancelled", message: "Compression cancelled" };
    expect(applyProgress(before, payload)).toEqual({ ...before, ...figures });
  });
});

describe("texts", () => {
  it.each([
    [1, 1048576 * 2.25, "Found 1 JPEG file (2.3 MB) ready to compress"],
    [12, 1048576 * 40.04, "Found 12 JPEG files (40.0 MB) ready to compress"],
  ])("%i files of %d bytes", (n, size, text) => expect(foundMessage(n, size)).toBe(text));

  it("summary box", () => {
    expect(
      summaryText({
        total_files: 5,
        successful: 4,
        failed: 1,
        total_original_size: 1048576 * 10,
        total_compressed_size: 1048576 * 4,
        space_saved_percentage: 59.5,
      }),
    ).toBe(
      "🎉 Compression Complete!\n\n📊 Summary:\n• Files processed: 4/5\n• Failed files: 1\n" +
        "• Original size: 10 MB\n• Compressed size: 4 MB\n• Space saved: 60%",
    );
  });

  it.each([
    ["/p/in", "/p/in", true],
    ["/p/in", "/p/in/", true],
    ["/p/in/", "/p/in/out", true],
    ["/p/in", "/p/in/a/b", true],
    ["/p/in", "/p/inside", false],
    ["/p/in", "/p", false],
    ["/p/in", "/q/in", false],
    [null, "/p/in", false],
  ])("input %s, output %s: refused %s", (input, output, refused) =>
    expect(outputInsideInput(input, output)).toBe(refused),
  );
});

// ---- the holder ----------------------------------------------------------------------------

const discovery = (names: string[]): FileDiscoveryResult => ({
  files: names.map((n) => ({ absolute_path: `/in/${n}`, relative_path: n, file_name: n, size: 1000 })),
  total_count: names.length,
  jpeg_count: names.length,
  total_size: names.length * 1000,
  skipped_files: [{ file_name: "notes.txt", relative_path: "notes.txt", reason: "Not a JPEG file" }],
  total_files_scanned: names.length + 1,
});
const STATS = {
  total_files: 3,
  successful: 3,
  failed: 0,
  total_original_size: 3000,
  total_compressed_size: 1000,
  space_saved_percentage: 66.6,
};

/** The command's answer for a run over the three photos of `discovery`. */
const answer = (
  successful: number,
  failed: number,
  skipped: number,
  failure_reason: { reason: string; count: number } | null = null,
) => ({
  failure_reason,
  successful,
  failed,
  skipped,
  total_files: 3,
  total_original_size: successful > skipped ? 3000 : 0,
  total_compressed_size: successful > skipped ? 1000 : 0,
  space_saved: successful > skipped ? 2000 : 0,
  average_compression_ratio: 33.3,
});

let fake: FakeNative;
let picks: Array<string | null>;
let finishRun: (value?: unknown) => void;
let failRun: (error: string) => void;
beforeEach(() => {
  picks = [];
  fake = installFakeNative({
    "plugin:dialog|open": () => picks.shift() ?? null,
    discover_files: (args) => (String(args.directory).includes("empty") ? discovery([]) : discovery(["a.jpg", "b.jpg", "c.jpg"])),
    compress_folder_fast: () =>
      new Promise((resolve, reject) => {
        finishRun = resolve;
        failRun = reject;
      }),
    cancel_compression: () => null,
  });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const boxes = () => fake.calls.filter((c) => c.cmd === "plugin:dialog|message").map((c) => c.args);

async function ready() {
  const hook = renderHook(() => useCompression());
  await waitFor(() => expect(hook.result.current.compressionConfig.jpeg_quality).toBe(85));
  await waitFor(() => expect(fake.called("plugin:event|listen")).toBe(2));
  picks.push("/in", "/out");
  await act(() => hook.result.current.handleInputFolderSelect());
  await act(() => hook.result.current.handleOutputFolderSelect());
  return hook;
}

describe("compression holder", () => {
  it("discovers, refuses an output inside the input, and keeps a folder over one without JPEGs", async () => {
    const { result } = await ready();
    expect(result.current.selectedInputFolder).toBe("/in");
    expect(result.current.inputFiles).toEqual(["a.jpg", "b.jpg", "c.jpg"]);
    expect(result.current.totalFilesScanned).toBe(4);
    expect(result.current.compressionState).toMatchObject({
      status: "idle",
      message: "Found 3 JPEG files (0.0 MB) ready to compress",
    });
    expect(fake.calls.find((c) => c.cmd === "plugin:dialog|open")?.args.options).toMatchObject({
      directory: true,
      recursive: true,
    });

    picks.push("/in/compressed");
    await act(() => result.current.handleOutputFolderSelect());
    expect(result.current.compressionState.error).toBe(SAME_FOLDER_ERROR);
    expect(result.current.selectedOutputFolder).toBe("/out");

    picks.push("/empty");
    await act(() => result.current.handleInputFolderSelect());
    expect(result.current.compressionState.error).toBe("No JPEG files found in the selected folder");
    expect(result.current.selectedInputFolder).toBe("/in");
    expect(result.current.inputFiles).toHaveLength(3);

    fake.commands.discover_files = () => {
      throw "Permission denied";
    };
    picks.push("/locked");
    await act(() => result.current.handleInputFolderSelect());
    expect(result.current.compressionState.error).toBe(
      "Failed to discover files: Error: Failed to discover files: Permission denied",
    );
  });

  it("runs to one summary box, 500 ms after the run's answer", async () => {
    const { result } = await ready();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let run!: Promise<void>;
    act(() => {
      run = result.current.handleCompress();
    });
    expect(result.current.compressionState).toMatchObject({ status: "compressing", totalFiles: 3 });
    expect(fake.calls.find((c) => c.cmd === "compress_folder_fast")?.args).toMatchObject({
      outputFolder: "/out",
      fileDiscovery: discovery(["a.jpg", "b.jpg", "c.jpg"]),
    });
    act(() => fake.emit("compression-progress", { files_completed: 2, total_files: 3 }));
    expect(result.current.compressionState).toMatchObject({ progress: 67, filesCompleted: 2 });
    act(() => {
      fake.emit("compression-complete", STATS);
      fake.emit("compression-complete", STATS);
    });
    // The event's figures alone do not end the run: only its answer counts failures.
    expect(result.current.compressionState).toMatchObject({ status: "compressing", finalStats: STATS });
    await act(async () => {
      finishRun(answer(3, 0, 0));
      await run;
    });
    expect(result.current.compressionState).toMatchObject({
      status: "success",
      progress: 100,
      finalStats: { ...STATS, space_saved_percentage: (2000 / 3000) * 100 },
      message: "Compression completed successfully",
    });
    expect(boxes()).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(SUMMARY_DELAY_MS));
    expect(boxes()).toHaveLength(1);
    expect(boxes()[0]).toMatchObject({ title: "Compression Summary", kind: "info" });
    expect(boxes()[0].message).toContain("• Files processed: 3/3");
    // No timer is left that would show a second one (the run had two complete events).
    await act(async () => vi.runAllTimers());
    expect(boxes()).toHaveLength(1);
  });

  // The complete event of these runs says 0 failed; the answer holds the truth.
  it.each([
    [
      "every file failed",
      answer(0, 3, 0, { reason: "Failed to create output directory: Read-only file system", count: 3 }),
      {
        status: "error",
        error: "Compression failed: all 3 files failed",
        message: undefined,
        failureReason: "Reason (all 3 files): Failed to create output directory: Read-only file system",
      },
      "error",
      [
        "❌ Compression Failed",
        "• Files processed: 0/3",
        "• Failed files: 3",
        "• Reason (all 3 files): Failed to create output directory: Read-only file system",
      ],
    ],
    [
      "one file failed",
      answer(2, 1, 0, { reason: "Failed to write file: No space left on device", count: 1 }),
      {
        status: "warning",
        message: "Compression completed with 1 file failed",
        error: undefined,
        failureReason: "Reason: Failed to write file: No space left on device",
      },
      "warning",
      [
        "⚠️ Compression Completed with Errors",
        "• Files processed: 2/3",
        "• Failed files: 1",
        "• Reason: Failed to write file: No space left on device",
      ],
    ],
    [
      "two files failed, one of them for the most frequent reason",
      answer(1, 2, 0, { reason: "Failed to write file: No space left on device", count: 1 }),
      {
        status: "warning",
        failureReason:
          "Most frequent reason (1 of 2 failed files): Failed to write file: No space left on device. History lists the reason of every file.",
      },
      "warning",
      [
        "• Most frequent reason (1 of 2 failed files): Failed to write file: No space left on device. History lists the reason of every file.",
      ],
    ],
    [
      "every file was compressed before",
      answer(3, 0, 3),
      { status: "success", skippedFiles: 3, message: "Compression completed successfully" },
      "info",
      ["• Files processed: 0/3", "• Already compressed (skipped): 3", "• Failed files: 0"],
    ],
  ])("a run where %s ends by its answer", async (_, result, expected, kind, lines) => {
    const hook = await ready();
    await act(async () => {
      const run = hook.result.current.handleCompress();
      fake.emit("compression-complete", { ...STATS, successful: 0, total_files: 0 });
      finishRun(result);
      await run;
    });
    expect(hook.result.current.compressionState).toMatchObject(expected);
    await waitFor(() => expect(boxes()).toHaveLength(1));
    expect(boxes()[0]).toMatchObject({ title: "Compression Summary", kind });
    for (const line of lines) expect(String(boxes()[0].message).split("\n")).toContain(line);
  });

  it("a run whose history could not be written ends as that failure alone, after its complete event", async () => {
    const { result } = await ready();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => {
      const run = result.current.handleCompress();
      fake.emit("compression-complete", STATS);
      failRun("Failed to record history for 3 compressed files: disk I/O error; the compressed files were kept");
      await run;
    });
    expect(result.current.compressionState).toMatchObject({ status: "error", finalStats: undefined });
    expect(result.current.compressionState.error).toContain("Failed to record history for 3 compressed files");
    expect(result.current.compressionState.message).not.toBe("Compression completed successfully");
    act(() => vi.advanceTimersByTime(SUMMARY_DELAY_MS));
    expect(boxes()).toHaveLength(0);
  });

  it.each([
    ["after the cancel's answer", true],
    ["before the cancel's answer", false],
  ])("a cancelled run stays cancelled when its completion event comes %s", async (_, answerFirst) => {
    const { result } = await ready();
    let run!: Promise<void>;
    act(() => {
      run = result.current.handleCompress();
    });
    let answerCancel!: () => void;
    fake.commands.cancel_compression = () => new Promise<null>((r) => (answerCancel = () => r(null)));
    let cancel!: Promise<void>;
    act(() => {
      cancel = result.current.handleCancel();
    });
    if (answerFirst) {
      await act(async () => {
        answerCancel();
        await cancel;
      });
      expect(result.current.compressionState).toMatchObject({ status: "cancelled", message: "Compression cancelled" });
    }
    const partial = { ...STATS, successful: 1, total_files: 1, total_original_size: 1000, total_compressed_size: 400 };
    act(() => fake.emit("compression-complete", partial));
    await act(async () => {
      answerCancel();
      await cancel;
      finishRun(partial);
      await run;
    });
    expect(result.current.compressionState.status).toBe("cancelled");
    expect(result.current.compressionState.finalStats).toEqual(partial);
    expect(result.current.compressionState.message).not.toBe("Compression completed successfully");
    await waitFor(() => expect(boxes()).toHaveLength(1));
    expect(boxes()[0]).toMatchObject({ title: "Compression Summary", kind: "info" });
    expect(boxes()[0].message).toContain("• Files processed: 1/1");
  });

  it.each([
    ["Compression was cancelled before starting", { status: "cancelled", message: "Compression cancelled" }],
    [
      "Failed to create output directory: Permission denied",
      {
        status: "error",
        error: "Compression failed: Error: Failed to compress folder: Failed to create output directory: Permission denied",
      },
    ],
  ])("a run answering %s", async (text, expected) => {
    const { result } = await ready();
    await act(async () => {
      const run = result.current.handleCompress();
      failRun(text);
      await run;
    });
    expect(result.current.compressionState).toMatchObject(expected);
  });

  it("holds a second start back until the cancelled run has answered, and reset keeps it held", async () => {
    const { result } = await ready();
    act(() => void result.current.handleCompress());
    await act(() => result.current.handleCancel());
    act(() => result.current.reset());
    picks.push("/in", "/out");
    await act(() => result.current.handleInputFolderSelect());
    await act(() => result.current.handleOutputFolderSelect());
    expect(result.current.isRunPending).toBe(true);
    await act(() => result.current.handleCompress());
    expect(fake.called("compress_folder_fast")).toBe(1);
    await act(async () => finishRun(STATS));
    expect(result.current.isRunPending).toBe(false);
  });

  it("clears the top line 5 s after its last change", async () => {
    const { result } = await ready();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    picks.push("/in/x");
    await act(() => result.current.handleOutputFolderSelect());
    act(() => vi.advanceTimersByTime(4000));
    picks.push("/empty");
    await act(() => result.current.handleInputFolderSelect());
    act(() => vi.advanceTimersByTime(4000));
    expect(result.current.compressionState.error).toBe("No JPEG files found in the selected folder");
    act(() => vi.advanceTimersByTime(1000));
    expect(result.current.compressionState.error).toBeUndefined();
    expect(result.current.compressionState.message).toBeUndefined();
  });
});
