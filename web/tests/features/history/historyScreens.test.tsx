// @vitest-environment jsdom
// The history list and the session detail in jsdom, against the stand-in for the window host.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TooltipProvider } from "@/components/ui/tooltip";
import { HistoryPage } from "@/features/history/components/HistoryPage";
import { SessionDetailPage } from "@/features/history/components/SessionDetailPage";
import { slotCount, visibleRange } from "@/features/history/state/virtualRows";
import type { FileStatus, OperationFile, OperationSession } from "@/generated/commands";
import { installFakeNative, type FakeNative } from "../../support/fakeNative";
import { useTempDir } from "../../support/tempDir";

let fake: FakeNative;
const dir = useTempDir("corvane-history-");

beforeEach(() => {
  localStorage.clear();
  fake = installFakeNative();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const session = (over: Partial<OperationSession> = {}): OperationSession => ({
  session_id: "s-1",
  operation_type: "upload",
  event_id: "E1",
  start_timestamp: 1_741_064_767,
  end_timestamp: 1_741_064_767 + 125,
  status: "completed",
  total_files: 4,
  successful_files: 1,
  failed_files: 2,
  skipped_files: 1,
  input_folder: "/photos/in",
  output_folder: null,
  config: null,
  metadata: null,
  ...over,
});

const file = (name: string, status: FileStatus, over: Partial<OperationFile> = {}): OperationFile => ({
  id: null,
  session_id: "s-1",
  file_name: name,
  file_path: `/photos/in/${name}`,
  status,
  reason: null,
  error_message: null,
  original_size: 100,
  processed_size: null,
  timestamp: 0,
  ...over,
});

const FILES = [
  file("a.jpg", "failed", { error_message: "Access denied" }),
  file("b.jpg", "skipped", { reason: "Duplicate" }),
  file("c.jpg", "success"),
  file("d, e.jpg", "failed"),
];

function Where() {
  return <span data-testid="where">{useLocation().pathname}</span>;
}

function showAt(path: string) {
  return render(
    <TooltipProvider delayDuration={0}>
      <MemoryRouter initialEntries={[path]}>
        <Routes>
          <Route path="/history" element={<HistoryPage />} />
          <Route path="/history/:sessionId" element={<SessionDetailPage />} />
        </Routes>
        <Where />
      </MemoryRouter>
    </TooltipProvider>,
  );
}

const args = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const messages = () => args("plugin:dialog|message");

describe("history screen", () => {
  it("lists before and after the repair, loads the event ids once, and lists again on every filter", async () => {
    let repaired!: () => void;
    fake.commands.fix_stuck_sessions = () => new Promise((done) => (repaired = () => done(1)));
    fake.commands.get_history_sessions = (a) =>
      a.operationType === "compression" ? [] : [session(), session({ session_id: "s-2", operation_type: "heic_conversion", event_id: null, end_timestamp: null, failed_files: 0, skipped_files: 0 })];
    fake.commands.get_event_ids = () => ["E1", "E2"];
    const user = userEvent.setup();
    showAt("/history");

    await waitFor(() => expect(screen.getAllByTestId("session-card")).toHaveLength(2));
    expect(fake.called("get_event_ids")).toBe(0);
    await act(async () => repaired());
    await waitFor(() => expect(fake.called("get_event_ids")).toBe(1));
    await waitFor(() => expect(fake.called("get_history_sessions")).toBe(2));

    const [upload, heic] = screen.getAllByTestId("session-card");
    expect(within(upload).getByText("Upload")).toBeTruthy();
    expect(within(upload).getByTestId("session-duration").textContent).toBe("2m 5s");
    expect(within(upload).getByTestId("session-counts").textContent).toBe("1 success2 failed1 skipped");
    expect(within(heic).getByText("HEIC Conversion")).toBeTruthy();
    expect(within(heic).queryByTestId("session-duration")).toBeNull();
    expect(within(heic).getByTestId("session-counts").textContent).toBe("1 success");

    // The event choice waits for an upload type, and stays chosen across type changes.
    expect(screen.queryByLabelText("Event ID")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Upload" }));
    await user.selectOptions(screen.getByLabelText("Event ID"), "E2");
    await user.click(screen.getByRole("button", { name: "Compression" }));
    await waitFor(() => expect(screen.getByText("No operation history found")).toBeTruthy());
    await user.click(screen.getByRole("button", { name: "Upload" }));
    await waitFor(() => expect((screen.getByLabelText("Event ID") as HTMLSelectElement).value).toBe("E2"));
    expect(args("get_history_sessions").slice(2)).toEqual([
      { operationType: "upload", eventId: null, limit: 100 },
      { operationType: "upload", eventId: "E2", limit: 100 },
      { operationType: "compression", eventId: null, limit: 100 },
      { operationType: "upload", eventId: "E2", limit: 100 },
    ]);
    expect(fake.called("get_event_ids")).toBe(1);
  });

  it("keeps working when every command fails, and opens a session once from its button", async () => {
    fake.commands.fix_stuck_sessions = () => {
      throw "Failed to fix stuck sessions: disk I/O error";
    };
    let fail = false;
    fake.commands.get_history_sessions = () => {
      if (fail) throw "Failed to get sessions: locked";
      fail = true;
      return [session()];
    };
    fake.commands.get_event_ids = () => {
      throw "Failed to get sessions: locked";
    };
    showAt("/history");
    await waitFor(() => expect(fake.called("get_event_ids")).toBe(1));
    await waitFor(() => expect(screen.queryByTestId("history-loading")).toBeNull());
    // The later failed load left the earlier list in place.
    expect(screen.getAllByTestId("session-card")).toHaveLength(1);
    expect(vi.mocked(console.error).mock.calls.map((c) => c[0])).toEqual(
      expect.arrayContaining(["Failed to fix stuck sessions:", "Failed to load sessions:", "Failed to load event IDs:"]),
    );
    const pushes: string[] = [];
    const where = screen.getByTestId("where");
    const observer = new MutationObserver(() => pushes.push(where.textContent ?? ""));
    observer.observe(where, { childList: true, subtree: true, characterData: true });
    fireEvent.click(screen.getByRole("button", { name: "View Details" }));
    await waitFor(() => expect(where.textContent).toBe("/history/s-1"));
    observer.disconnect();
    expect(pushes).toEqual(["/history/s-1"]);
  });
});

describe("back to the history list", () => {
  it("returns to the filters the list was left with; a fresh visit starts from all", async () => {
    fake.commands.get_history_sessions = (a) => [session({ operation_type: (a.operationType as OperationSession["operation_type"]) ?? "upload" })];
    fake.commands.get_session_details = () => session({ operation_type: "compression" });
    fake.commands.get_session_files = () => [];
    const user = userEvent.setup();
    showAt("/history");
    await waitFor(() => expect(screen.getAllByTestId("session-card")).toHaveLength(1));
    await user.click(screen.getByRole("button", { name: "Compression" }));
    await waitFor(() => expect(args("get_history_sessions").at(-1)?.operationType).toBe("compression"));
    await user.click(screen.getByRole("button", { name: "View Details" }));
    await user.click(await screen.findByRole("button", { name: "Back to History" }));
    await waitFor(() => expect(screen.getByTestId("where").textContent).toBe("/history"));
    expect(screen.getByRole("button", { name: "Compression" }).getAttribute("aria-pressed")).toBe("true");
    await waitFor(() => expect(screen.getAllByTestId("session-card")).toHaveLength(1));
    expect(args("get_history_sessions").slice(-1)).toEqual([{ operationType: "compression", eventId: null, limit: 100 }]);

    cleanup();
    showAt("/history");
    await waitFor(() => expect(screen.getAllByTestId("session-card")).toHaveLength(1));
    expect(screen.getByRole("button", { name: "All" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("puts the scroll position back once the opening's loads are over, the event ids included", async () => {
    fake.commands.get_history_sessions = () => [session()];
    fake.commands.get_session_details = () => session();
    fake.commands.get_session_files = () => [];
    fake.commands.get_event_ids = () => ["E1"];
    const user = userEvent.setup();
    render(
      <TooltipProvider delayDuration={0}>
        <MemoryRouter initialEntries={["/history"]}>
          <main>
            <Routes>
              <Route path="/history" element={<HistoryPage />} />
              <Route path="/history/:sessionId" element={<SessionDetailPage />} />
            </Routes>
          </main>
        </MemoryRouter>
      </TooltipProvider>,
    );
    await user.click(screen.getByRole("button", { name: "Upload" }));
    await waitFor(() => expect(screen.getByLabelText("Event ID")).toBeTruthy());
    const main = document.querySelector("main")!;
    // Each position the screen is put at, and whether the event choice was there by then to
    // take its height above the list.
    const writes: [number, boolean][] = [];
    Object.defineProperty(main, "scrollTop", {
      get: () => writes.at(-1)?.[0] ?? 1234,
      set: (v: number) => void writes.push([v, !!screen.queryByLabelText("Event ID")]),
      configurable: true,
    });
    let ids: (list: string[]) => void = () => {};
    fake.commands.get_event_ids = () => new Promise((done) => (ids = done));
    await user.click(screen.getByRole("button", { name: "View Details" }));
    await user.click(await screen.findByRole("button", { name: "Back to History" }));
    await waitFor(() => expect(fake.called("get_event_ids")).toBe(2));
    await waitFor(() => expect(screen.getAllByTestId("session-card")).toHaveLength(1));
    await waitFor(() => expect(screen.queryByTestId("history-loading")).toBeNull());
    expect(writes).toEqual([]);
    await act(async () => ids(["E1"]));
    await waitFor(() => expect(writes).toEqual([[1234, true]]));
  });
});

describe("session detail screen", () => {
  beforeEach(() => {
    fake.commands.get_session_details = (a) => {
      if (a.sessionId !== "s-1") throw "Session not found";
      return session();
    };
    fake.commands.get_session_files = () => FILES;
  });

  it("shows the session, counts, a searchable table of 52 px rows, and keeps resized columns", async () => {
    const user = userEvent.setup();
    localStorage.setItem(
      "session-detail-column-widths",
      JSON.stringify({ fileName: 40, path: 30, status: 10, reason: 13, actions: 7 }),
    );
    showAt("/history/s-1");
    await waitFor(() => expect(screen.getByTestId("files-title").textContent).toBe("Files (4)"));
    expect(args("get_session_files")).toEqual([{ sessionId: "s-1", statusFilter: null }]);
    expect(screen.getByTestId("session-title").textContent).toBe("Upload Session");
    expect(within(screen.getByTestId("session-actions")).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Export Failed CSV (2)",
      "Collect Failed to Folder (2)",
      "Export Skipped CSV (1)",
      "Collect Skipped to Folder (1)",
      "Export All CSV",
    ]);
    expect(screen.getByTestId("file-scroll").style.height).toBe("210px");
    expect(screen.getAllByTestId("file-row").map((r) => r.style.top)).toEqual(["0px", "52px", "104px", "156px"]);
    expect(screen.getByTestId("col-fileName").style.width).toBe("40%");

    await user.type(screen.getByPlaceholderText("Search by file name or path..."), "  A.JPG ");
    expect(screen.getByTestId("files-title").textContent).toBe("Files (1 of 4)");
    expect(screen.getByTestId("file-scroll").style.height).toBe("54px");
    await user.click(screen.getByRole("button", { name: "Skipped (1)" }));
    expect(screen.getByTestId("no-files").textContent).toBe('No files matching "  A.JPG "');
    await user.clear(screen.getByPlaceholderText("Search by file name or path..."));
    expect(screen.getAllByTestId("file-row")).toHaveLength(1);

    // Dragging the first border far to the left stops at the File Name minimum.
    const table = screen.getByTestId("file-table");
    table.getBoundingClientRect = () => ({ width: 1000 }) as DOMRect;
    fireEvent.mouseDown(screen.getByLabelText("Resize File Name column"), { clientX: 500 });
    fireEvent.mouseMove(window, { clientX: -2000 });
    fireEvent.mouseUp(window);
    fireEvent.mouseMove(window, { clientX: 2000 });
    expect(JSON.parse(localStorage.getItem("session-detail-column-widths")!)).toEqual({
      fileName: 14,
      path: 56,
      status: 10,
      reason: 13,
      actions: 7,
    });
  });

  it("draws the rows of the scrolled range, in the same row elements from the top to the bottom and back", async () => {
    const many = Array.from({ length: 1000 }, (_, i) => file(`IMG_${i}.jpg`, i < 3 ? "failed" : "success"));
    fake.commands.get_session_files = () => many;
    showAt("/history/s-1");
    await waitFor(() => expect(screen.getByTestId("files-title").textContent).toBe("Files (1,000)"));
    // The table's effect that puts a new list at the top may still be pending; it writes
    // scrollTop, which the loop below makes read-only.
    await act(async () => {});
    const box = screen.getByTestId("file-scroll");
    const inner = box.firstElementChild!;
    const elements = [...inner.children];
    expect(elements).toHaveLength(slotCount(500));
    for (const top of [52 * 500 + 30, 52 * 1000 - 500, 52 * 3, 0]) {
      Object.defineProperty(box, "scrollTop", { value: top, configurable: true });
      fireEvent.scroll(box);
      const [start, end] = visibleRange(1000, top, 500);
      const drawn = screen.getAllByTestId("file-row");
      expect(drawn.map((r) => Number(r.dataset.index)).sort((a, b) => a - b)).toEqual(
        Array.from({ length: end - start }, (_, i) => start + i),
      );
      for (const r of drawn) expect(r.textContent).toContain(`IMG_${r.dataset.index}.jpg`);
      // The rows the range does not need are hidden (kept laid out, so showing one again is only
      // a change of its texts), and no element was made or dropped.
      expect(elements.filter((e) => (e as HTMLElement).style.visibility !== "hidden")).toHaveLength(end - start);
      expect([...inner.children]).toEqual(elements);
    }
  });

  it("exports the failed records whatever the table shows, and reports a target that cannot be written", async () => {
    const target = join(dir(), "failed.csv");
    const saves = [target, join(dir(), "missing", "x.csv"), null];
    fake.commands["plugin:dialog|save"] = () => saves.shift();
    fake.commands["plugin:fs|write_text_file"] = (a) => {
      if (String(a.path).includes("missing")) throw "forbidden path: " + String(a.path);
      writeFileSync(String(a.path), String(a.contents), "utf8");
      return null;
    };
    const user = userEvent.setup();
    showAt("/history/s-1");
    await waitFor(() => screen.getByTestId("files-title"));
    await user.click(screen.getByRole("button", { name: "Skipped (1)" }));

    for (let i = 0; i < 3; i++) {
      await user.click(screen.getByRole("button", { name: "Export Failed CSV (2)" }));
      await waitFor(() => expect(screen.getByRole("button", { name: "Export Failed CSV (2)" }).hasAttribute("disabled")).toBe(false));
    }
    const lines = readFileSync(target, "utf8").split("\n");
    expect(lines.slice(-2)).toEqual(["a.jpg,/photos/in/a.jpg,failed,Access denied,100,", '"d, e.jpg","/photos/in/d, e.jpg",failed,Unknown error,100,']);
    const defaultPath = (args("plugin:dialog|save")[0].options as { defaultPath: string }).defaultPath;
    expect(defaultPath).toMatch(/^operation-upload-failed-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.csv$/);
    // The third export was cancelled in the dialog: no box for it.
    expect(messages()).toEqual([
      { message: `CSV file exported successfully!\n\nSaved to: ${target}`, title: "Export Successful", kind: "info" },
      { message: `Failed to export CSV: forbidden path: ${join(dir(), "missing", "x.csv")}`, title: "Export Failed", kind: "error" },
    ]);
  });

  it("collects into the picked folder and says what the native side answered", async () => {
    const folders: Array<string | null> = [null, "/picked"];
    fake.commands["plugin:dialog|open"] = () => folders.shift();
    fake.commands.collect_files_to_folder = (a) => ({
      copied: 1,
      not_found: 1,
      failed: 0,
      not_found_files: [(a.filePaths as string[])[1]],
      failed_files: [],
      destination_folder: a.destinationFolder,
    });
    fake.commands.reveal_file_in_explorer = (a) => {
      throw `Path does not exist: ${a.filePath}`;
    };
    const user = userEvent.setup();
    showAt("/history/s-1");
    const collectFailed = await screen.findByRole("button", { name: "Collect Failed to Folder (2)" });
    await user.click(collectFailed);
    expect(fake.called("collect_files_to_folder")).toBe(0);
    await user.click(collectFailed);
    await waitFor(() => expect(screen.getByTestId("last-collection").textContent).toMatch(/^Copied 1 file\(s\), 1 not found/));
    expect(args("plugin:dialog|open").map((a) => a.options)).toEqual([
      { directory: true, multiple: false, title: "Select folder to collect failed files" },
      { directory: true, multiple: false, title: "Select folder to collect failed files" },
    ]);
    expect(args("collect_files_to_folder")).toEqual([
      { filePaths: ["/photos/in/a.jpg", "/photos/in/d, e.jpg"], destinationFolder: "/picked" },
    ]);
    await user.click(screen.getAllByTitle("Reveal in file manager")[0]);
    await waitFor(() => expect(messages()).toHaveLength(2));
    expect(messages()).toEqual([
      { message: "Copied 1 file(s) to folder. 1 file(s) no longer exist.", title: "Partially Completed", kind: "info" },
      { message: "Could not open location: Path does not exist: /photos/in/a.jpg", title: "Error", kind: "error" },
    ]);
  });

  it("shows the whole reason of a cut cell on focus, and none for a row without one", async () => {
    const long = "Upload failed after 5 retries: dispatch failure: connection refused (127.0.0.1:9000), the store is down";
    fake.commands.get_session_files = () => [file("a.jpg", "failed", { error_message: long }), file("c.jpg", "success")];
    showAt("/history/s-1");
    await waitFor(() => expect(screen.getAllByTestId("file-row")).toHaveLength(2));
    const [cut, empty] = screen.getAllByTestId("file-reason");
    act(() => empty.focus());
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => cut.focus());
    expect((await screen.findByRole("tooltip")).textContent).toBe(long);
  });

  it("marks a copied reason for 1200 ms", async () => {
    const writes: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: async (t: string) => void writes.push(t) },
      configurable: true,
    });
    showAt("/history/s-1");
    await waitFor(() => screen.getByTestId("files-title"));
    vi.useFakeTimers();
    const copy = screen.getAllByLabelText("Copy full reason/error");
    // a.jpg has an error message and b.jpg a reason; c.jpg and d, e.jpg have neither.
    expect(copy).toHaveLength(2);
    await act(async () => fireEvent.click(copy[0]));
    expect(writes).toEqual(["Access denied"]);
    expect(screen.getAllByTestId("file-row")[0].querySelector(".text-green-600")).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(1199));
    expect(screen.getAllByTestId("file-row")[0].querySelector(".text-green-600")).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getAllByTestId("file-row")[0].querySelector(".text-green-600")).toBeNull();
  });

  it("says the session is not found once the error box is closed", async () => {
    let close!: () => void;
    fake.commands["plugin:dialog|message"] = () => new Promise((done) => (close = () => done(null)));
    showAt("/history/gone");
    await waitFor(() => expect(messages()).toEqual([{ message: "Failed to load session: Session not found", title: "Error", kind: "error" }]));
    expect(screen.getByTestId("detail-loading")).toBeTruthy();
    await act(async () => close());
    await waitFor(() => expect(screen.getByText("Session not found")).toBeTruthy());
    expect(screen.getByRole("button", { name: "Back to History" })).toBeTruthy();
  });
});

