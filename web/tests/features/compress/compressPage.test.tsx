// @vitest-environment jsdom
// The compress screen drawn over its holder and a stand-in for the window host: a run started
// from the screen, its progress card, and the cancel flow to a second start.
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { CompressPage } from "@/features/compress/components/CompressPage";
import { CompressionProvider } from "@/features/compress/state/useCompression";
import { installFakeNative, type FakeNative } from "../../support/fakeNative";

let fake: FakeNative;
let finishRun: (value: unknown) => void;
let revealed: Element[];
const STATS = { total_files: 1, successful: 1, failed: 0, total_original_size: 1000, total_compressed_size: 400, space_saved_percentage: 60 };

beforeEach(() => {
  const picks = ["/in", "/out"];
  fake = installFakeNative({
    "plugin:dialog|open": () => picks.shift() ?? null,
    discover_files: () => ({
      files: ["a.jpg", "b.jpg", "c.jpg"].map((n) => ({ absolute_path: `/in/${n}`, relative_path: n, file_name: n, size: 1000 })),
      total_count: 3,
      jpeg_count: 3,
      total_size: 3000,
      skipped_files: [],
      total_files_scanned: 3,
    }),
    compress_folder_fast: () => new Promise((resolve) => (finishRun = resolve)),
    cancel_compression: () => null,
  });
  revealed = [];
  Element.prototype.scrollIntoView = vi.fn(function (this: Element) {
    revealed.push(this);
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

/** The screen over its holder, with both folders chosen. */
async function showWithFolders() {
  const user = userEvent.setup();
  render(
    <CompressionProvider>
      <CompressPage />
    </CompressionProvider>,
  );
  await waitFor(() => expect(fake.called("plugin:event|listen")).toBe(2));
  await user.click(screen.getByRole("button", { name: "Browse for Input Folder" }));
  await user.click(screen.getByRole("button", { name: "Browse for Output Folder" }));
  return user;
}

const startButton = () => screen.getByRole("button", { name: /Start Compression|Compressing/ }) as HTMLButtonElement;

it("starts a run that brings its card into view, cancels it, and starts again once the run has answered", async () => {
  const user = await showWithFolders();
  expect(screen.getByTestId("input-count").textContent).toBe("3 images");

  await user.click(startButton());
  expect(startButton().textContent).toBe("Compressing...");
  expect(startButton().disabled).toBe(true);
  const card = screen.getByTestId("compression-progress");
  expect(revealed).toEqual([card]);
  act(() => fake.emit("compression-progress", { files_completed: 1, total_files: 3 }));
  expect(card.textContent).toContain("1 of 3 files");

  await user.click(screen.getByRole("button", { name: "Cancel" }));
  expect(fake.called("cancel_compression")).toBe(1);
  expect(screen.getByTestId("compression-status").textContent).toBe("Compression cancelled");
  expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
  // The cancelled run is still finishing natively: no second start until it answers.
  expect(startButton().disabled).toBe(true);
  await act(async () => finishRun(STATS));
  expect(startButton().disabled).toBe(false);
  expect(fake.called("compress_folder_fast")).toBe(1);
});

it("a line that comes and goes after 5 s adds or takes no element in the column, and the card's buttons stay ahead of its boxes", async () => {
  const user = await showWithFolders();
  await user.click(startButton());
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  await act(async () =>
    finishRun({
      successful: 2,
      failed: 1,
      skipped: 0,
      total_files: 3,
      total_original_size: 2000,
      total_compressed_size: 800,
      space_saved: 1200,
      average_compression_ratio: 40,
      failure_reason: { reason: "Failed to write file: No space left on device", count: 1 },
    }),
  );
  const column = screen.getByTestId("compression-actions").parentElement!;
  const withLine = [...column.children];
  const topLine = screen.getByTestId("top-message");
  expect(topLine.textContent).toBe("Compression completed with 1 file failed");
  // The line lies in the overlay, which is in the column whether a line shows or not.
  expect(screen.getByTestId("transient-overlay").contains(topLine)).toBe(true);
  const card = screen.getByTestId("compression-progress");
  const reset = within(card).getByRole("button", { name: "Reset" });
  const box = screen.getByTestId("compression-message");
  expect(reset.compareDocumentPosition(box) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();

  await act(async () => vi.advanceTimersByTime(5000));
  vi.useRealTimers();
  expect(screen.queryByTestId("top-message")).toBeNull();
  expect(screen.queryByTestId("compression-message")).toBeNull();
  expect([...column.children]).toEqual(withLine);
  // The reason stays with the run's figures after the line has gone.
  expect(screen.getByTestId("run-failure-reason").textContent).toBe("Reason: Failed to write file: No space left on device");
});

// A reason line tells why the files of one run failed: it goes when another input folder is
// chosen and when another run starts.
it.each([
  ["another folder is chosen", "Browse for Input Folder"],
  ["another run starts", "Start Compression"],
])("a run's reason line goes when %s", async (_, button) => {
  const user = await showWithFolders();
  await user.click(startButton());
  await act(async () =>
    finishRun({
      successful: 0,
      failed: 3,
      skipped: 0,
      total_files: 3,
      total_original_size: 3000,
      total_compressed_size: 0,
      space_saved: 0,
      average_compression_ratio: 0,
      failure_reason: { reason: "Failed to read file: Keine Berechtigung (os error 13)", count: 3 },
    }),
  );
  expect(screen.getByTestId("run-failure-reason").textContent).toBe(
    "Reason (all 3 files): Failed to read file: Keine Berechtigung (os error 13)",
  );

  fake.commands["plugin:dialog|open"] = () => "/in2";
  await user.click(screen.getByRole("button", { name: button }));
  expect(fake.called(button === "Start Compression" ? "compress_folder_fast" : "discover_files")).toBe(2);
  expect(screen.queryByTestId("run-failure-reason")).toBeNull();
});
