// @vitest-environment jsdom
// The large-upload queue model, its display formats, and the holder against the stand-in for
// the window host (events, start, discard).
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LargeUploadPage } from "@/features/large-upload/components/LargeUploadPage";
import {
  LargeUploadProvider,
  useLargeUploadContext,
  type LargeUploadContextValue,
} from "@/features/large-upload/state/LargeUploadProvider";
import { formatBytes, formatSpeed, formatTimeRemaining } from "@/features/large-upload/state/format";
import {
  appendEntries,
  applyProgress,
  displayOrder,
  entriesForPicked,
  queueFigures,
  type LargeUploadItem,
} from "@/features/large-upload/state/queue";
import type { UploadFileEntry } from "@/generated/commands";
import { installFakeNative, type FakeNative } from "../../support/fakeNative";

const MB = 1024 * 1024;
const entry = (path: string, size = 10): UploadFileEntry => {
  const name = path.slice(path.lastIndexOf("/") + 1);
  return { path, name, size, relative_path: `sub/${name}` };
};
const item = (path: string, status: string, over: Partial<LargeUploadItem> = {}): LargeUploadItem => ({
  ...appendEntries([], [entry(path)])[0],
  status,
  ...over,
});

describe("formats", () => {
  it.each([
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [MB, "1 MB"],
    [1.234 * MB, "1.23 MB"],
    [5 * 1024 ** 3, "5 GB"],
    [2 * 1024 ** 4, "2 TB"],
    [3 * 1024 ** 5, "3072 TB"],
  ])("formatBytes(%d) = %s", (n, text) => expect(formatBytes(n)).toBe(text));

  it("formatSpeed adds the unit of time", () => expect(formatSpeed(2.5 * MB)).toBe("2.5 MB/s"));

  it.each([
    [0.2 * MB, MB, "1s"],
    [59 * MB, MB, "59s"],
    [90 * MB, MB, "1m 30s"],
    [3599 * MB, MB, "59m 59s"],
    [3720 * MB, MB, "1h 2m"],
    [7200 * MB, MB, "2h 0m"],
    [-5, MB, "0s"],
  ])("formatTimeRemaining(%d, %d) = %s", (left, rate, text) => expect(formatTimeRemaining(left, rate)).toBe(text));
});

describe("queue model", () => {
  it("lists by status rank, keeping the order of adding within a rank", () => {
    const files = [
      item("/v/done.mp4", "completed"),
      item("/v/q1.mp4", "queued"),
      item("/v/bad.mp4", "failed"),
      item("/v/odd.mp4", "weird"),
      item("/v/paused.mp4", "paused"),
      item("/v/q2.mp4", "queued"),
      item("/v/stop.mp4", "cancelled"),
      item("/v/up.mp4", "uploading"),
    ];
    expect(displayOrder(files).map((f) => f.name)).toEqual([
      "up.mp4",
      "paused.mp4",
      "q1.mp4",
      "q2.mp4",
      "bad.mp4",
      "done.mp4",
      "stop.mp4",
      "odd.mp4",
    ]);
    expect(files[0].name).toBe("done.mp4");
  });

  it("keys items by path: a second add keeps the first item's place and state", () => {
    const first = appendEntries([], [entry("/v/a.mp4"), entry("/v/b.mp4")]);
    const running = applyProgress(first, {
      session_id: "s1",
      file_path: "/v/a.mp4",
      bytes_uploaded: 5,
      total_bytes: 10,
      speed_bps: 100,
      part_number: 1,
      total_parts: 2,
      status: "uploading",
      error: null,
    });
    const again = appendEntries(running, [entry("/v/c.mp4"), { ...entry("/v/a.mp4"), relative_path: "a.mp4" }, entry("/v/c.mp4")]);
    expect(again.map((f) => [f.path, f.status, f.relativePath])).toEqual([
      ["/v/a.mp4", "uploading", "sub/a.mp4"],
      ["/v/b.mp4", "queued", "sub/b.mp4"],
      ["/v/c.mp4", "queued", "sub/c.mp4"],
    ]);
    expect(again[0]).toMatchObject({ progress: 50, bytesUploaded: 5, speed: 100, partsCompleted: 1, totalParts: 2, sessionId: "s1" });
    // An event for a path that is not queued changes nothing.
    expect(applyProgress(again, { ...again[0], file_path: "/v/x.mp4" } as never)).toBe(again);
  });

  it("derives totals, counts and the mean speed of the uploading items", () => {
    const files = [
      item("/a", "uploading", { size: 100, bytesUploaded: 40, speed: 10 }),
      item("/b", "uploading", { size: 100, bytesUploaded: 20, speed: 30 }),
      item("/c", "completed", { size: 50, bytesUploaded: 50, speed: 99 }),
      item("/d", "failed", { size: 10 }),
      item("/e", "queued", { size: 0 }),
    ];
    expect(queueFigures(files)).toEqual({
      totalSize: 260,
      totalBytesUploaded: 110,
      completedFiles: 1,
      failedFiles: 1,
      averageSpeed: 20,
      queuedFiles: 1,
    });
    expect(queueFigures([item("/c", "paused", { speed: 5 })]).averageSpeed).toBe(0);
  });

  it("takes picked files from their folders' scans, with fallback entries of size 0 when a scan fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const scans: string[] = [];
    const scan = async (folder: string) => {
      scans.push(folder);
      if (folder === "/bad") throw "Directory does not exist: /bad";
      return [entry(`${folder}/one.mp4`, 7), entry(`${folder}/two.zip`, 9), entry(`${folder}/deep/three.mov`, 3)];
    };
    const picked = ["/ok/two.zip", "/ok/gone.mp4", "/bad/x.mov", "/ok/one.mp4", "C:\\win\\clip.mp4"];
    const result = await entriesForPicked(picked, scan);
    expect(scans).toEqual(["/ok", "/bad", "C:\\win"]);
    expect(result).toEqual([
      { path: "/ok/one.mp4", name: "one.mp4", size: 7, relative_path: "one.mp4" },
      { path: "/ok/two.zip", name: "two.zip", size: 9, relative_path: "two.zip" },
      { path: "/ok/gone.mp4", name: "gone.mp4", size: 0, relative_path: "gone.mp4" },
      { path: "/bad/x.mov", name: "x.mov", size: 0, relative_path: "x.mov" },
      { path: "C:\\win\\clip.mp4", name: "clip.mp4", size: 0, relative_path: "clip.mp4" },
    ]);
    expect(console.error).toHaveBeenCalledWith("Failed to discover files in", "/bad", "Directory does not exist: /bad");
  });
});

describe("holder", () => {
  let fake: FakeNative;
  let holder: LargeUploadContextValue;
  let finishStart: (() => void) | null;

  function Probe() {
    holder = useLargeUploadContext();
    return null;
  }

  beforeEach(async () => {
    finishStart = null;
    fake = installFakeNative({
      discover_large_files: (a) => [entry(`${a.directory}/big.mp4`, 100), entry(`${a.directory}/small.mp4`, 10)],
      start_large_upload: () => new Promise<null>((resolve) => (finishStart = () => resolve(null))),
      get_recoverable_sessions: () => [
        { session_id: "r1", file_name: "a.mp4", file_size: 10, completed_bytes: 5, completed_parts: 1, total_parts: 2, progress: 50 },
        { session_id: "r2", file_name: "b.mp4", file_size: 10, completed_bytes: 5, completed_parts: 1, total_parts: 2, progress: 50 },
      ],
      discard_large_upload_session: (a) => {
        if (a.sessionId === "r2") throw "Failed to abort multipart upload: AccessDenied";
        return null;
      },
    });
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  async function mount(page?: { signedIn: boolean }) {
    const auth = { config: { endpoint: "e", bucket: "b", access_key: "k", secret_key: "s", session_token: "t", folder: "f" }, eventId: "E1" };
    render(
      <LargeUploadProvider>
        <Probe />
        {page && <LargeUploadPage authConfig={page.signedIn ? auth : null} />}
      </LargeUploadProvider>,
    );
    await act(async () => {});
  }
  const progress = (path: string, status: string, bytes: number) =>
    fake.emit("large-upload-progress", {
      session_id: "s",
      file_path: path,
      bytes_uploaded: bytes,
      total_bytes: 100,
      speed_bps: 50,
      part_number: 1,
      total_parts: 2,
      status,
      error: null,
    });

  it("sends queued and failed items, follows the events and ends the run on the overall status", async () => {
    await mount();
    await act(async () => expect(await holder.discoverFiles("/v")).toBe(2));
    await act(async () => {
      void holder.startUpload('{"bucket":"b"}', "E1");
      void holder.startUpload('{"bucket":"b"}', "E1");
    });
    expect(holder.isUploading).toBe(true);
    expect(fake.called("start_large_upload")).toBe(1);
    const sent = fake.calls.find((c) => c.cmd === "start_large_upload")!.args;
    expect(sent).toEqual({
      config: '{"bucket":"b"}',
      eventId: "E1",
      files: [
        { path: "/v/big.mp4", name: "big.mp4", size: 100, relative_path: "sub/big.mp4" },
        { path: "/v/small.mp4", name: "small.mp4", size: 10, relative_path: "sub/small.mp4" },
      ],
    });
    act(() => progress("/v/big.mp4", "uploading", 50));
    expect(holder.averageSpeed).toBe(50);
    act(() => progress("/v/big.mp4", "paused", 50));
    act(() => fake.emit("large-upload-overall", { status: "paused" }));
    expect(holder.isUploading).toBe(true);
    await act(async () => finishStart!());
    expect(holder.isUploading).toBe(false);
    expect(holder.files.map((f) => f.status)).toEqual(["paused", "queued"]);

    // Clear keeps nothing that is not uploading; a new run ends on "completed" before its call does.
    act(() => holder.clearQueue());
    expect(holder.files).toEqual([]);
    await act(async () => void holder.discoverFiles("/w"));
    await act(async () => void holder.startUpload("{}", "E1"));
    act(() => fake.emit("large-upload-overall", { status: "completed" }));
    expect(holder.isUploading).toBe(false);
  });

  it("removes a discarded session and keeps one whose discard the store refused", async () => {
    await mount();
    await act(async () => holder.loadRecoverableSessions("E1"));
    expect(fake.calls.find((c) => c.cmd === "get_recoverable_sessions")!.args).toEqual({ eventId: "E1" });
    await act(async () => holder.discardSession("r2", "{}"));
    await act(async () => holder.discardSession("r1", "{}"));
    expect(holder.recoverableSessions.map((s) => s.session_id)).toEqual(["r2"]);
  });

  it("reads the list again when a run ends, and drops the queue row of a discarded session", async () => {
    await mount();
    await act(async () => holder.loadRecoverableSessions("E1"));
    await act(async () => void holder.discoverFiles("/v"));
    await act(async () => void holder.startUpload("{}", "E1"));
    const paused = (path: string, session: string) =>
      fake.emit("large-upload-progress", {
        session_id: session, file_path: path, bytes_uploaded: 5, total_bytes: 100, speed_bps: 0,
        part_number: 0, total_parts: 2, status: "paused", error: null,
      });
    act(() => paused("/v/big.mp4", "r1"));
    fake.commands.get_recoverable_sessions = () => [];
    await act(async () => fake.emit("large-upload-overall", { status: "failed" }));
    expect(fake.called("get_recoverable_sessions")).toBe(2);
    expect(holder.recoverableSessions).toEqual([]);
    await act(async () => finishStart!());
    expect(fake.called("get_recoverable_sessions")).toBe(3);

    await act(async () => holder.discardSession("r1", "{}"));
    expect(holder.files.map((f) => f.path)).toEqual(["/v/small.mp4"]);
  });

  it("lists the signed-in event's sessions without the store's credentials, also when a run ends", async () => {
    await mount({ signedIn: true });
    await act(async () => void holder.discoverFiles("/v"));
    await act(async () => void holder.startUpload("{}", "E1"));
    await act(async () => fake.emit("large-upload-overall", { status: "completed" }));
    expect(fake.calls.filter((c) => c.cmd === "get_recoverable_sessions").map((c) => c.args)).toEqual([
      { eventId: "E1" },
      { eventId: "E1" },
    ]);
  });

  it("reads the list again when the session to discard is gone already", async () => {
    await mount();
    await act(async () => holder.loadRecoverableSessions("E1"));
    // r1 finished since the list was read: the native side no longer holds it as unfinished.
    fake.commands.get_recoverable_sessions = () => [];
    fake.commands.discard_large_upload_session = (a) => {
      throw `Upload session not found: ${a.sessionId}`;
    };
    await act(async () => holder.discardSession("r1", "{}"));
    expect(fake.calls.filter((c) => c.cmd === "get_recoverable_sessions").map((c) => c.args)).toEqual([
      { eventId: "E1" },
      { eventId: "E1" },
    ]);
    expect(holder.recoverableSessions).toEqual([]);
  });

  it("logs a failed start and starts nothing without queued or failed items", async () => {
    await mount();
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.commands.start_large_upload = () => {
      throw "Failed to open database";
    };
    await act(async () => holder.startUpload("{}", "E1"));
    expect(fake.called("start_large_upload")).toBe(0);
    await act(async () => void holder.discoverFiles("/v"));
    await act(async () => holder.startUpload("{}", "E1"));
    expect(console.error).toHaveBeenCalledWith("Large upload error:", "Failed to open database");
    expect(holder.isUploading).toBe(false);
  });

  // The reason line tells why the files of one run failed: choosing what to upload next, or
  // starting again, takes it away.
  it.each([
    ["a folder is chosen", () => screen.getByRole("button", { name: "Select Folder" }).click()],
    ["files are chosen", () => screen.getByRole("button", { name: "Select Files" }).click()],
    ["another run starts", () => void holder.startUpload("{}", "E1")],
  ])("a failed run's reason line goes when %s", async (_, next) => {
    fake.commands["plugin:dialog|open"] = (a) => {
      const options = a.options as { directory?: boolean };
      return options?.directory ? "/w" : ["/w/big.mp4"];
    };
    await mount({ signedIn: true });
    await act(async () => void holder.discoverFiles("/v"));
    await act(async () => void holder.startUpload("{}", "E1"));
    act(() => {
      for (const path of ["/v/big.mp4", "/v/small.mp4"])
        fake.emit("large-upload-progress", { session_id: "s", file_path: path, bytes_uploaded: 0, total_bytes: 100, speed_bps: 0, part_number: 0, total_parts: 1, status: "failed", error: "Failed to read file: Keine Berechtigung (os error 13)" });
    });
    await act(async () => finishStart!());
    expect(screen.getByTestId("overall-failure-reason").textContent).toBe(
      "Reason (all 2 files): Failed to read file: Keine Berechtigung (os error 13)",
    );

    await act(async () => next());
    expect(fake.called("discover_large_files") + fake.called("start_large_upload")).toBe(3);
    expect(screen.queryByTestId("overall-failure-reason")).toBeNull();
  });

  it("shows the failed-only queue with a disabled start, and without sign-in no actions and no discard", async () => {
    await mount({ signedIn: true });
    expect(await screen.findByText("Recoverable Uploads")).toBeTruthy();
    expect(screen.getAllByText("1/2 parts · 50%")).toHaveLength(2);
    await act(async () => void holder.discoverFiles("/v"));
    act(() => {
      fake.emit("large-upload-progress", { session_id: "s", file_path: "/v/big.mp4", bytes_uploaded: 0, total_bytes: 100, speed_bps: 0, part_number: 0, total_parts: 2, status: "failed", error: "Part 1 failed after 0 retries: AccessDenied" });
      fake.emit("large-upload-progress", { session_id: "s", file_path: "/v/small.mp4", bytes_uploaded: 0, total_bytes: 10, speed_bps: 0, part_number: 0, total_parts: 1, status: "failed", error: null });
    });
    const startButton = screen.getByRole("button", { name: /Start Upload/ }) as HTMLButtonElement;
    expect([startButton.textContent, startButton.disabled]).toEqual(["Start Upload (0 files)", true]);
    expect(screen.getByText("Part 1 failed after 0 retries: AccessDenied")).toBeTruthy();
    expect(screen.getByText("Failed")).toBeTruthy();
    expect(screen.getByTestId("queue-done").textContent).toBe("0/2 done · 2 failed");
    expect(screen.getByTestId("overall-line").textContent).toBe("0 B / 110 B · 0/2 files done · 2 failed");
    cleanup();

    await mount({ signedIn: false });
    expect(screen.getByTestId("login-first").textContent).toBe("Please log in first to configure your R2 upload destination.");
    await act(async () => holder.loadRecoverableSessions("E1"));
    await act(async () => void holder.discoverFiles("/v"));
    expect(screen.queryByRole("button", { name: /Start Upload/ })).toBeNull();
    await act(async () => screen.getAllByRole("button", { name: "Discard" })[0].click());
    expect(fake.called("discard_large_upload_session")).toBe(0);
  });
});
