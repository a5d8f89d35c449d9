// @vitest-environment jsdom
// The upload screen's texts as tables, the summary-box guard, and its state holder over a
// stand-in for the window host that answers the commands and delivers the pipeline events.
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DialogManager, dialogKey } from "@/features/upload/state/dialogManager";
import {
  applyUploadProgress,
  formatUploadSummary,
  INITIAL_UPLOAD,
} from "@/features/upload/state/uploadLogic";
import { formatElapsed } from "@/lib/progressText";
import { useUpload } from "@/features/upload/state/useUpload";
import type { R2Config } from "@/types";
import { installFakeNative, type FakeNative } from "../../support/fakeNative";

describe("summary texts", () => {
  it.each([
    [0, "< 1s"],
    [0.4, "< 1s"],
    [0.6, "1s"],
    [59, "59s"],
    [60, "1m 0s"],
    [75, "1m 15s"],
    [3725, "62m 5s"],
  ])("%d seconds read %s", (s, text) => expect(formatElapsed(s)).toBe(text));

  it("a failure adds its line after an empty one; missing counts are 0 and grouped", () => {
    const grouped = (1234).toLocaleString();
    expect(formatUploadSummary("Upload Failed!", "❌", { uploaded: 1234, failed: 2 }, 75, "Error: no network")).toBe(
      `❌ Upload Failed!\n\n📊 Summary:\n• Total files: 0\n• Uploaded: ${grouped}\n• Skipped: 0\n• Failed: 2\n` +
        "• Time taken: 1m 15s\n\n❌ Error: Error: no network",
    );
    expect(formatUploadSummary("Upload Complete!", "🎉", { totalFiles: 3, uploaded: 3 }, 0).split("\n")).toEqual([
      "🎉 Upload Complete!",
      "",
      "📊 Summary:",
      "• Total files: 3",
      "• Uploaded: 3",
      "• Skipped: 0",
      "• Failed: 0",
      "• Time taken: < 1s",
    ]);
  });

  const event = { discovered: 4, processed: 3, checked: 2, total: 9, uploaded: 1, skipped: 2, failed: 0, progress: 33.4 };
  it.each([
    ["discovery", null, "Discovering files... (4/9)"],
    ["processing", null, "Processing files... (3/9)"],
    ["checking", null, "Checking duplicates... (2/9)"],
    ["uploading", "a.jpg", "Uploading a.jpg"],
    ["uploading", null, undefined],
    ["complete", "a.jpg", undefined],
  ])("stage %s with file %s reads %s", (stage, file, text) => {
    const next = applyUploadProgress({ ...INITIAL_UPLOAD, message: "before" }, { ...event, stage, current_file: file });
    expect(next).toMatchObject({ progress: 33, uploaded: 1, skipped: 2, failed: 0, totalFiles: 9, message: text });
  });

  it.each([
    ["Upload Summary", "upload-summary"],
    ["Upload  \t Failed", "upload-failed"],
  ])("the title %j has the key %s", (title, key) => expect(dialogKey(title)).toBe(key));
});

let fake: FakeNative;
let picks: Array<string | null>;
let answerUpload: (value?: unknown) => void;
let failUpload: (error: string) => void;
const boxes = () => fake.calls.filter((c) => c.cmd === "plugin:dialog|message").map((c) => c.args);
const CONFIG: R2Config = {
  endpoint: "http://127.0.0.1:9",
  bucket: "b",
  access_key: "AK",
  secret_key: "SK",
  session_token: "ST",
  folder: "jane",
};
const settle = () => new Promise((r) => setTimeout(r, 700));

beforeEach(() => {
  picks = [];
  const manager = DialogManager.getInstance();
  manager.activeDialogs.clear();
  manager.lastDialogTime = 0;
  fake = installFakeNative({
    "plugin:dialog|open": () => picks.shift() ?? null,
    list_files: (args) => {
      const dir = String(args.directory);
      if (dir === "/none") return { files: [], skipped_files: [], total_files_scanned: 0 };
      const skipped = [{ file_name: "a.txt", relative_path: "a.txt", reason: "Unsupported file type" }];
      if (dir === "/text") return { files: [], skipped_files: skipped, total_files_scanned: 1 };
      if (dir === "/one") return { files: ["/one/a.jpg"], skipped_files: [], total_files_scanned: 1 };
      return { files: ["/p/a.jpg", "/p/b.png"], skipped_files: skipped, total_files_scanned: 3 };
    },
    upload_files: () =>
      new Promise((resolve, reject) => {
        answerUpload = resolve;
        failUpload = reject;
      }),
    cancel_upload: () => null,
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function chosen(folder = "/p") {
  const hook = renderHook(() => useUpload());
  await waitFor(() => expect(fake.called("plugin:event|listen")).toBe(1));
  picks.push(folder);
  await act(() => hook.result.current.handleFolderSelect());
  return hook;
}

describe("upload holder", () => {
  it("chooses folders: found, singular, none at all, none accepted", async () => {
    const { result } = await chosen();
    expect(result.current).toMatchObject({ selectedFolder: "/p", files: ["/p/a.jpg", "/p/b.png"], totalFilesScanned: 3 });
    expect(result.current.uploadState.message).toBe("Found 2 images ready to upload");

    picks.push("/none");
    await act(() => result.current.handleFolderSelect());
    expect(result.current.uploadState.error).toBe("No files found in the selected folder");
    expect(result.current.selectedFolder).toBe("/p");

    picks.push("/text");
    await act(() => result.current.handleFolderSelect());
    expect(result.current.uploadState.error).toBe("No supported image files found in the selected folder");
    expect(result.current).toMatchObject({ selectedFolder: "/p", totalFilesScanned: 1 });
    expect(result.current.files).toHaveLength(2);

    picks.push("/one");
    await act(() => result.current.handleFolderSelect());
    expect(result.current.uploadState.message).toBe("Found 1 image ready to upload");

    fake.commands.list_files = () => {
      throw "Failed to read directory: Permission denied";
    };
    picks.push("/locked");
    await act(() => result.current.handleFolderSelect());
    expect(result.current.uploadState.error).toBe(
      "Failed to select folder: Failed to read directory: Permission denied",
    );
  });

  it("uploads with the sign-in's config as JSON text and shows one summary", async () => {
    const { result } = await chosen();
    let run!: Promise<void>;
    act(() => {
      run = result.current.handleUpload({ config: CONFIG, eventId: "100", checkDuplicates: true });
    });
    expect(result.current.uploadState).toMatchObject({ status: "uploading", message: "Starting upload..." });
    const args = fake.calls.find((c) => c.cmd === "upload_files")?.args;
    expect(args).toEqual({ directory: "/p", config: JSON.stringify(CONFIG), eventId: "100", checkDuplicates: true });
    act(() =>
      fake.emit("upload-pipeline-progress", { progress: 100, total: 2, uploaded: 0, skipped: 2, failed: 0, stage: "checking", checked: 2 }),
    );
    await act(async () => {
      answerUpload(null);
      await run;
    });
    expect(result.current.uploadState).toMatchObject({ status: "success", progress: 100, message: "Upload completed successfully" });
    await waitFor(() => expect(boxes()).toHaveLength(1));
    expect(boxes()[0]).toMatchObject({ title: "Upload Summary", kind: "info" });
    expect(boxes()[0].message).toContain("• Skipped: 2\n• Failed: 0\n• Time taken: < 1s");
  });

  // The failures its progress events counted decide the run's end; its answer names the
  // reason most of them share.
  const GONE = "Upload failed after 3 attempts: Upload failed: dispatch failure: Connection refused";
  it.each([
    [
      "some files failed",
      { uploaded: 112, skipped: 0, failed: 398 },
      { reason: GONE, count: 390 },
      {
        status: "warning",
        message: "Upload completed with 398 files failed",
        error: undefined,
        failureReason: `Most frequent reason (390 of 398 failed files): ${GONE}. History lists the reason of every file.`,
      },
      { title: "Upload Summary", kind: "warning" },
      "⚠️ Upload Completed with Errors",
    ],
    [
      "every file failed",
      { uploaded: 0, skipped: 0, failed: 1 },
      { reason: GONE, count: 1 },
      { status: "error", error: "Upload failed: all 1 file failed", message: undefined, failureReason: `Reason: ${GONE}` },
      { title: "Upload Failed", kind: "error" },
      "❌ Upload Failed!",
    ],
  ])("a run in which %s does not end as a success", async (_, counts, reason, expected, box, heading) => {
    const { result } = await chosen();
    let run!: Promise<void>;
    act(() => {
      run = result.current.handleUpload({ config: CONFIG, eventId: "100" });
    });
    act(() => fake.emit("upload-pipeline-progress", { progress: 100, total: 510, ...counts, stage: "uploading" }));
    expect(result.current.uploadState).toMatchObject({ status: "uploading", failed: counts.failed });
    await act(async () => {
      answerUpload({ failure_reason: reason });
      await run;
    });
    expect(result.current.uploadState).toMatchObject(expected);
    await waitFor(() => expect(boxes()).toHaveLength(1));
    expect(boxes()[0]).toMatchObject(box);
    expect(boxes()[0].message).toContain(`${heading}\n`);
    expect(boxes()[0].message).toContain(`• Failed: ${counts.failed}\n`);
    expect(boxes()[0].message).toContain(`• ${expected.failureReason}`);
  });

  it("a failed run shows its text and the failure box", async () => {
    const { result } = await chosen();
    await act(async () => {
      const run = result.current.handleUpload({ config: CONFIG, eventId: "100" });
      failUpload("Failed to sync remote metadata: timeout");
      await run;
    });
    expect(result.current.uploadState).toMatchObject({
      status: "error",
      error: "Upload failed: Failed to sync remote metadata: timeout",
    });
    await waitFor(() => expect(boxes()).toHaveLength(1));
    expect(boxes()[0]).toMatchObject({ title: "Upload Failed", kind: "error" });
    expect(boxes()[0].message).toMatch(/\n\n❌ Error: Failed to sync remote metadata: timeout$/);
    expect(fake.calls.find((c) => c.cmd === "upload_files")?.args.checkDuplicates).toBe(false);
  });

  it("a cancelled run stays cancelled when its late answer comes, with one box, and holds a new start back", async () => {
    const { result } = await chosen();
    let run!: Promise<void>;
    act(() => {
      run = result.current.handleUpload({ config: CONFIG, eventId: "100" });
    });
    act(() => fake.emit("upload-pipeline-progress", { progress: 50, total: 2, uploaded: 1, skipped: 0, failed: 0, stage: "uploading", current_file: "a.jpg" }));
    await act(() => result.current.handleCancelUpload());
    expect(result.current.uploadState).toMatchObject({ status: "idle", message: "Upload cancelled", uploaded: 1 });
    // The abandoned file's last event moves the figures and leaves the line.
    act(() => fake.emit("upload-pipeline-progress", { progress: 100, total: 2, uploaded: 1, skipped: 0, failed: 1, stage: "uploading", current_file: null }));
    expect(result.current.uploadState).toMatchObject({ status: "idle", message: "Upload cancelled", failed: 1 });
    expect(result.current.isRunPending).toBe(true);
    await act(() => result.current.handleUpload({ config: CONFIG, eventId: "100" }));
    expect(fake.called("upload_files")).toBe(1);

    await act(async () => {
      answerUpload(null);
      await run;
    });
    expect(result.current.uploadState.status).toBe("idle");
    expect(result.current.uploadState.message).toBe("Upload cancelled");
    expect(result.current.isRunPending).toBe(false);
    await settle();
    expect(boxes()).toHaveLength(1);
    expect(boxes()[0]).toMatchObject({ title: "Upload Cancelled", kind: "warning" });
    expect(boxes()[0].message).toContain("⏹️ Upload Cancelled\n\n📊 Summary:\n• Total files: 2\n• Uploaded: 1");
  });

  it("a run that fails from its cancel before the cancel answers ends cancelled, not failed", async () => {
    let answerCancel!: (v: unknown) => void;
    fake.commands.cancel_upload = () => new Promise((resolve) => (answerCancel = resolve));
    const { result } = await chosen();
    let run!: Promise<void>;
    act(() => {
      run = result.current.handleUpload({ config: CONFIG, eventId: "100" });
    });
    let cancel!: Promise<void>;
    act(() => {
      cancel = result.current.handleCancelUpload();
    });
    await act(async () => {
      failUpload("Upload cancelled by user");
      await run;
    });
    await act(async () => {
      answerCancel(null);
      await cancel;
    });
    expect(result.current.uploadState).toMatchObject({ status: "idle", message: "Upload cancelled" });
    expect(result.current.uploadState.error).toBeUndefined();
    await settle();
    expect(boxes()).toHaveLength(1);
    expect(boxes()[0]).toMatchObject({ title: "Upload Cancelled", kind: "warning" });
  });

  it("a cancel that fails leaves the run's own answer in charge", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.commands.cancel_upload = () => {
      throw "no pipeline";
    };
    const { result } = await chosen();
    let run!: Promise<void>;
    act(() => {
      run = result.current.handleUpload({ config: CONFIG, eventId: "100" });
    });
    await act(() => result.current.handleCancelUpload());
    expect(result.current.uploadState).toMatchObject({ status: "idle", message: "Upload cancelled (with errors)" });
    expect(error).toHaveBeenCalledWith("Failed to cancel upload:", "no pipeline");
    await act(async () => {
      answerUpload(null);
      await run;
    });
    expect(result.current.uploadState).toMatchObject({ status: "success", message: "Upload completed successfully" });
    await waitFor(() => expect(boxes()).toHaveLength(1));
    expect(boxes()[0].title).toBe("Upload Summary");
  });

  it("without a folder the start says so", async () => {
    const { result } = renderHook(() => useUpload());
    await act(() => result.current.handleUpload({ config: CONFIG, eventId: "100" }));
    expect(result.current.uploadState).toMatchObject({ status: "idle", error: "No folder or files selected" });
    expect(fake.called("upload_files")).toBe(0);
  });
});

describe("dialog guard", () => {
  it("lets one box through per key while it is open and none within 500 ms of the last", async () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    let close!: () => void;
    fake.commands["plugin:dialog|message"] = () => new Promise<null>((r) => (close = () => r(null)));
    const manager = DialogManager.getInstance();
    const first = manager.showManagedDialog("Upload Summary", "one", "info");
    await manager.showManagedDialog("Upload Summary", "two", "info");
    await manager.showManagedDialog("Upload Failed", "three", "error");
    expect(log.mock.calls.map((c) => c[0])).toEqual([
      "Dialog upload-summary is already active, skipping duplicate",
      "Preventing rapid dialog: upload-failed",
    ]);
    await waitFor(() => expect(boxes()).toHaveLength(1));
    close();
    await first;
    expect(manager.activeDialogs.size).toBe(0);
    manager.lastDialogTime -= 500;
    fake.commands["plugin:dialog|message"] = () => null;
    await manager.showManagedDialog("Upload Summary", "four", "info");
    expect(boxes().map((b) => b.message)).toEqual(["one", "four"]);
  });
});
