// @vitest-environment jsdom
// The HEIC screen's state holder and service against the stand-in for the window host; the
// decoder is replaced (jsdom has no worker or canvas encoder), the rest is the page's own code.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { act, cleanup, render, renderHook, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FileInfoV2 } from "@/generated/commands";
import { HeicConverterService } from "@/features/heic/api/heicConverterService";
import { pageEngineDeps } from "@/features/heic/engine/conversionEngine";
import { HeicConverterPage } from "@/features/heic/components/HeicConverterPage";
import {
  HeicConverterProvider,
  pageHeicDeps,
  useHeicConverter,
  type HeicConverterDeps,
} from "@/features/heic/state/useHeicConverter";
import { installFakeNative, type FakeNative } from "../../support/fakeNative";
import { useTempDir } from "../../support/tempDir";

let fake: FakeNative;
const dir = useTempDir("corvane-heic-");
const HEIC = Uint8Array.from([0, 0, 0, 24, 0x66, 0x74, 0x79, 0x70, 0x6d, 0x69, 0x66, 0x31, 0, 0, 0, 0]);

beforeEach(() => {
  fake = installFakeNative();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** `n` HEIC sources written into the temp folder, and the native answers that describe them. */
function folder(n: number): FileInfoV2[] {
  return Array.from({ length: n }, (_, i) => {
    const path = join(dir(), `IMG_${i}.HEIC`);
    writeFileSync(path, HEIC);
    return { absolute_path: path, relative_path: "", file_name: `IMG_${i}.HEIC`, size: 1000 };
  });
}

function nativeFolder(files: FileInfoV2[], converted: string[] = []) {
  const picks = [dir(), join(dir(), "..", "out")];
  fake.commands["plugin:dialog|open"] = () => picks.shift() ?? null;
  fake.commands.discover_heic_files = () => ({
    files,
    total_count: files.length,
    total_size: files.length * 1000,
    skipped_files: [],
    total_files_scanned: files.length,
  });
  fake.commands.get_already_converted_heic_files = () => converted;
  fake.commands.start_heic_conversion_session = () => "session-1";
  fake.commands.complete_heic_conversion_session = () => null;
  fake.commands.cancel_heic_conversion_session = () => null;
  fake.commands.save_heic_converted_file = (args) => `${args.outputFolder}/${args.fileName}`;
  fake.commands.record_heic_conversion = () => null;
}

const deps = (convert = async () => new Uint8Array(10)): HeicConverterDeps => ({
  ...pageHeicDeps,
  service: new HeicConverterService(),
  engine: { ...pageEngineDeps, convert },
});

async function ready(files: FileInfoV2[], converted: string[] = [], d = deps()) {
  nativeFolder(files, converted);
  const hook = renderHook(() => useHeicConverter(d));
  await act(() => hook.result.current.handleInputFolderSelect());
  await act(() => hook.result.current.handleOutputFolderSelect());
  return hook;
}

const messages = () => fake.calls.filter((c) => c.cmd === "plugin:dialog|message").map((c) => c.args);

describe("HeicConverterService", () => {
  const service = new HeicConverterService();

  it("prefixes failures, or answers the fallback with a warning", async () => {
    fake.commands.start_heic_conversion_session = () => {
      throw "database is locked";
    };
    fake.commands.get_already_converted_heic_files = () => {
      throw "no database";
    };
    fake.commands.load_heic_conversion_settings = () => {
      throw "store unreadable";
    };
    const error = await service.startConversionSession("/in", "/out", 2, { quality: 0.85, parallel_conversions: 3, output_format: "jpeg" }).catch((e) => e);
    expect(String(error)).toBe("Error: Failed to start conversion session: database is locked");
    expect(await service.getAlreadyConvertedFiles("/in", "/out", ["/in/a.heic"])).toEqual([]);
    expect(console.warn).toHaveBeenCalledWith("Failed to batch check conversion status: no database");
    expect(await service.loadConversionSettings()).toEqual({ quality: 0.85, parallel_conversions: 3, output_format: "jpeg" });
  });

  it("sends the session's settings as compact JSON in key order, and the bytes as they are", async () => {
    fake.commands.start_heic_conversion_session = () => "s";
    fake.commands.save_heic_converted_file = () => "/out/a.jpg";
    await service.startConversionSession("/in", "/out", 4, { output_format: "jpeg", parallel_conversions: 2, quality: 0.5 });
    await service.saveConvertedFile("/out", "sub", "a.jpg", Uint8Array.from([0, 255, 7]));
    expect(fake.calls.map((c) => c.args)).toEqual([
      { inputFolder: "/in", outputFolder: "/out", totalFiles: 4, config: '{"quality":0.5,"parallel_conversions":2,"output_format":"jpeg"}' },
      // The host's bridge writes a Uint8Array as the JSON array of its values.
      { outputFolder: "/out", relativePath: "sub", fileName: "a.jpg", data: Uint8Array.from([0, 255, 7]) },
    ]);
  });
});

describe("useHeicConverter", () => {
  it("takes stored settings clamped to the sliders' ranges", async () => {
    fake.commands.load_heic_conversion_settings = () => ({ quality: 0, parallel_conversions: 0, output_format: "jpeg" });
    const { result } = renderHook(() => useHeicConverter(deps()));
    await waitFor(() => expect(result.current.conversionConfig).toEqual({ quality: 0.1, parallel_conversions: 1, output_format: "jpeg" }));
  });

  it("filters the already converted files for the folder pair", async () => {
    const files = folder(3);
    const { result } = await ready(files, [files[1].absolute_path]);
    expect(result.current.filesToSkip).toEqual([files[1].absolute_path]);
    expect(result.current.filesToConvert.map((f) => f.file_name)).toEqual(["IMG_0.HEIC", "IMG_2.HEIC"]);
    expect(result.current.conversionState.message).toBe("2 files to convert, 1 already converted (will be skipped)");
  });

  it("refuses an output folder equal to the input folder, and an empty folder", async () => {
    nativeFolder(folder(1));
    fake.commands["plugin:dialog|open"] = () => dir();
    const { result } = renderHook(() => useHeicConverter(deps()));
    await act(() => result.current.handleInputFolderSelect());
    await act(() => result.current.handleOutputFolderSelect());
    expect(result.current.selectedOutputFolder).toBeNull();
    expect(result.current.conversionState.error).toBe(
      "Output folder cannot be the same as input folder. Please choose a different folder.",
    );
    fake.commands.discover_heic_files = () => ({ files: [], total_count: 0, total_size: 0, skipped_files: [], total_files_scanned: 4 });
    await act(() => result.current.handleInputFolderSelect());
    expect(result.current.conversionState).toMatchObject({ status: "idle", error: "No HEIC/HEIF files found in the selected folder" });
    expect(result.current.filesToConvert).toEqual([]);
  });

  it("converts, completes the session and shows the summary box 500 ms later", async () => {
    const files = folder(2);
    const { result } = await ready(files, [], deps());
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    await act(() => result.current.handleConvert());
    expect(result.current.conversionState).toMatchObject({
      status: "success",
      progress: 100,
      filesCompleted: 2,
      totalFiles: 2,
      message: "Conversion completed successfully",
      finalStats: { total_files: 2, successful: 2, failed: 0, skipped: 0, total_input_size: 2000, total_output_size: 20 },
    });
    expect(fake.calls.find((c) => c.cmd === "complete_heic_conversion_session")?.args.sessionId).toBe("session-1");
    expect(messages()).toEqual([]);
    await act(async () => vi.advanceTimersByTime(500));
    expect(messages()).toHaveLength(1);
    expect(messages()[0]).toMatchObject({ title: "Conversion Summary", kind: "info" });
    expect(String(messages()[0].message)).toContain("• Files converted: 2/2");
  });

  it.each([
    [
      "some files fail",
      [true, false, false],
      "warning",
      { message: "Conversion completed with 2 files failed" },
      "⚠️ HEIC Conversion Completed with Errors",
    ],
    ["every file fails", [false, false, false], "error", { error: "Conversion failed: all 3 files failed" }, "❌ HEIC Conversion Failed"],
  ])("a run where %s says so and names the reason", async (_, saved, status, line, heading) => {
    const files = folder(3);
    const { result } = await ready(files, [], deps());
    const answers = [...saved];
    fake.commands.save_heic_converted_file = (args) => {
      if (answers.shift()) return `${args.outputFolder}/${args.fileName}`;
      throw "Failed to write file: No space left on device";
    };
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    await act(() => result.current.handleConvert());
    const failed = saved.filter((ok) => !ok).length;
    const reason = `Reason (all ${failed} files): Failed to save converted file: Failed to write file: No space left on device`;
    expect(result.current.conversionState).toMatchObject({ status, failureReason: reason, ...line });
    await act(async () => vi.advanceTimersByTime(500));
    expect(messages()[0]).toMatchObject({ title: "Conversion Summary", kind: status });
    expect(String(messages()[0].message).split("\n")).toEqual(expect.arrayContaining([heading, `• ${reason}`]));
  });

  // A reason line tells why the files of one run failed: another input folder or another run
  // takes it away, also a run that fails before its first file.
  it.each([
    ["another folder is chosen", (r: { current: ReturnType<typeof useHeicConverter> }) => r.current.handleInputFolderSelect()],
    [
      "another run starts and fails at once",
      (r: { current: ReturnType<typeof useHeicConverter> }) => {
        fake.commands.start_heic_conversion_session = () => {
          throw "database is locked";
        };
        return r.current.handleConvert();
      },
    ],
  ])("a run's reason goes when %s", async (_, next) => {
    const files = folder(2);
    const { result } = await ready(files, [], deps());
    fake.commands.save_heic_converted_file = () => {
      throw "Failed to write file: Keine Berechtigung (os error 13)";
    };
    await act(() => result.current.handleConvert());
    expect(result.current.conversionState.failureReason).toBe(
      "Reason (all 2 files): Failed to save converted file: Failed to write file: Keine Berechtigung (os error 13)",
    );
    fake.commands["plugin:dialog|open"] = () => dir();
    await act(() => next(result));
    expect(fake.called("discover_heic_files") + fake.called("start_heic_conversion_session")).toBe(3);
    expect(result.current.conversionState.failureReason).toBeUndefined();
  });

  it("a cancel ends the run as cancelled after its batch, without a summary box", async () => {
    const files = folder(4);
    let convert!: () => void;
    const gate = new Promise<void>((r) => (convert = r));
    const d = deps(async () => {
      await gate;
      return new Uint8Array(5);
    });
    fake.commands.load_heic_conversion_settings = () => ({ quality: 0.85, parallel_conversions: 2, output_format: "jpeg" });
    const { result } = await ready(files, [], d);
    await waitFor(() => expect(result.current.conversionConfig.parallel_conversions).toBe(2));
    let run!: Promise<void>;
    act(() => {
      run = result.current.handleConvert();
    });
    await waitFor(() => expect(result.current.conversionState.status).toBe("converting"));
    act(() => result.current.handleCancel());
    expect(result.current.conversionState.message).toBe("Cancelling conversion...");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    convert();
    await act(() => run);
    expect(result.current.conversionState).toMatchObject({
      status: "cancelled",
      message: "Conversion cancelled",
      finalStats: { total_files: 4, successful: 2 },
    });
    expect(fake.called("cancel_heic_conversion_session")).toBe(1);
    expect(fake.called("complete_heic_conversion_session")).toBe(0);
    expect(fake.called("record_heic_conversion")).toBe(2);
    // Every timer the run left runs out without a summary box.
    await act(async () => vi.runAllTimers());
    expect(messages()).toEqual([]);
  });

  it("a cancel that arrives while the session is being completed comes too late: the run completed", async () => {
    const files = folder(1);
    const { result } = await ready(files);
    fake.commands.complete_heic_conversion_session = () => {
      result.current.handleCancel();
      return null;
    };
    await act(() => result.current.handleConvert());
    expect(result.current.conversionState).toMatchObject({ status: "success", finalStats: { successful: 1 } });
    expect(fake.called("cancel_heic_conversion_session")).toBe(0);
  });

  it("each start checks again which files are converted already", async () => {
    const files = folder(2);
    const { result } = await ready(files);
    await act(() => result.current.handleConvert());
    expect(fake.called("save_heic_converted_file")).toBe(2);
    // The first file is now on record for the folder pair; a second start skips it.
    fake.commands.get_already_converted_heic_files = () => [files[0].absolute_path];
    await act(() => result.current.handleConvert());
    expect(fake.called("save_heic_converted_file")).toBe(3);
    expect(fake.calls.filter((c) => c.cmd === "start_heic_conversion_session").map((c) => c.args.totalFiles)).toEqual([2, 1]);
    expect(result.current.conversionState.finalStats).toMatchObject({ total_files: 1, successful: 1, skipped: 1 });
    // With every file on record a start converts nothing and opens no session.
    fake.commands.get_already_converted_heic_files = () => files.map((f) => f.absolute_path);
    await act(() => result.current.handleConvert());
    expect(fake.called("start_heic_conversion_session")).toBe(2);
    expect(result.current.filesToConvert).toEqual([]);
  });

  it.each([
    ["start", "Conversion failed: Error: Failed to start conversion session: database is locked", 0],
    ["complete", "Conversion failed: Error: Failed to complete conversion session: Session not found: session-1", 1],
  ])("a failed %s shows its text and closes a started session as cancelled", async (step, text, cancels) => {
    const files = folder(1);
    const { result } = await ready(files);
    if (step === "start") {
      fake.commands.start_heic_conversion_session = () => {
        throw "database is locked";
      };
    } else {
      fake.commands.complete_heic_conversion_session = () => {
        throw "Session not found: session-1";
      };
    }
    await act(() => result.current.handleConvert());
    expect(result.current.conversionState).toMatchObject({ status: "error", error: text });
    expect(fake.called("cancel_heic_conversion_session")).toBe(cancels);
  });

  it("clears the lines 5 s after their latest change", async () => {
    const files = folder(1);
    const { result } = await ready(files);
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    await act(() => result.current.handleSaveSettings({ quality: 0.5, parallel_conversions: 2, output_format: "jpeg" }));
    expect(result.current.conversionState.error).toMatch(/^Failed to save settings: Error: Failed to save HEIC conversion settings: /);
    await act(async () => vi.advanceTimersByTime(4999));
    expect(result.current.conversionState.error).toBeDefined();
    await act(async () => vi.advanceTimersByTime(1));
    expect(result.current.conversionState.error).toBeUndefined();
  });
});

describe("HeicConverterPage", () => {
  async function pick(files: FileInfoV2[], converted: string[]) {
    nativeFolder(files, converted);
    const user = userEvent.setup();
    render(
      <HeicConverterProvider deps={deps()}>
        <HeicConverterPage />
      </HeicConverterProvider>,
    );
    await user.click(screen.getByRole("button", { name: "Browse for Input Folder" }));
    await screen.findByTestId("heic-found-badge");
    await user.click(screen.getByRole("button", { name: "Browse for Output Folder" }));
    await screen.findByTestId("heic-output-folder");
  }

  it("a double click on Start starts one run", async () => {
    const files = folder(2);
    await pick(files, []);
    let open!: () => void;
    const opened = new Promise<void>((r) => (open = r));
    fake.commands.start_heic_conversion_session = async () => {
      await opened;
      return "session-1";
    };
    const start = screen.getByRole("button", { name: "Start Conversion" });
    await userEvent.setup().dblClick(start);
    expect((start as HTMLButtonElement).disabled).toBe(true);
    open();
    await screen.findByText("Conversion completed successfully", { selector: "[data-testid=heic-status-line]" });
    expect(fake.called("start_heic_conversion_session")).toBe(1);
    expect(fake.called("save_heic_converted_file")).toBe(2);
  });

  it.each([
    ["jpeg", "JPEG"],
    ["png", "PNG"],
  ])("the output card names the format written: %s", async (format, text) => {
    fake.commands.load_heic_conversion_settings = () => ({ quality: 0.85, parallel_conversions: 3, output_format: format });
    await pick(folder(1), []);
    expect(await screen.findByText(`Output Format: ${text}`)).toBeTruthy();
  });

  it("one file: singular texts and a ready screen", async () => {
    await pick(folder(1), []);
    expect(screen.getByTestId("heic-found-badge").textContent).toBe("1 file found");
    expect(await screen.findByText("Start the conversion process for 1 image")).toBeTruthy();
    expect(screen.getByText("Quality: 85%")).toBeTruthy();
    expect(screen.getByText("Output Format: JPEG")).toBeTruthy();
  });

  it("some converted before: the skip badge, the amber line and the actions card's note", async () => {
    const files = folder(3);
    await pick(files, [files[0].absolute_path]);
    expect((await screen.findByTestId("heic-skip-badge")).textContent).toBe("1 already converted");
    expect(screen.getByTestId("heic-will-convert").textContent).toBe("Will convert 2 of 3 files (skipping 1 already converted)");
    expect(screen.getByText("Start the conversion process for 2 images (1 will be skipped)")).toBeTruthy();
  });

  it("all converted before: no actions card", async () => {
    const files = folder(2);
    await pick(files, files.map((f) => f.absolute_path));
    expect((await screen.findByTestId("heic-skip-badge")).textContent).toBe("2 already converted");
    expect(screen.queryByRole("button", { name: "Start Conversion" })).toBeNull();
  });
});
