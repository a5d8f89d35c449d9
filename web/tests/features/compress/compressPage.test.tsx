// @vitest-environment jsdom
// The compress screen drawn over its holder and a stand-in for the window host: a run started
// from the screen, its progress card, and the cancel flow to a second start.
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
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

const startButton = () => screen.getByRole("button", { name: /Start Compression|Compressing/ }) as HTMLButtonElement;

it("starts a run that brings its card into view, cancels it, and starts again once the run has answered", async () => {
  const user = userEvent.setup();
  render(
    <CompressionProvider>
      <CompressPage />
    </CompressionProvider>,
  );
  await waitFor(() => expect(fake.called("plugin:event|listen")).toBe(2));
  await user.click(screen.getByRole("button", { name: "Browse for Input Folder" }));
  await user.click(screen.getByRole("button", { name: "Browse for Output Folder" }));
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
