// @vitest-environment jsdom
import { cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CompressionProgressCard } from "@/features/compress/components/CompressionProgressCard";
import { HeicConversionProgressCard } from "@/features/heic/components/HeicConversionProgressCard";

afterEach(cleanup);

const compressionStats = {
  total_files: 4,
  successful: 3,
  failed: 1,
  total_original_size: 4096,
  total_compressed_size: 1024,
  space_saved_percentage: 75.4,
};

const heicStats = {
  total_files: 5,
  successful: 3,
  failed: 1,
  skipped: 1,
  total_input_size: 2048,
  total_output_size: 1024,
};

const buttons = () => screen.queryAllByRole("button").map((b) => b.textContent);

describe("run progress cards", () => {
  // Per status: the status line, the buttons, whether the final figures and the message show.
  it.each([
    ["compressing", "Compressing files...", ["Cancel"], false, false],
    ["success", "Compression completed successfully", ["Reset"], true, true],
    ["warning", "Compression completed with failures", ["Reset"], true, true],
    ["cancelled", "Compression cancelled", ["Reset"], true, true],
    // A run whose every file failed shows its figures; the holder drops them for a run whose
    // command failed.
    ["error", "Compression failed", ["Reset"], true, true],
    ["idle", "Ready to compress", [], false, true],
  ] as const)("a compression card in %s", (status, line, shown, stats, message) => {
    render(
      <CompressionProgressCard
        state={{
          status,
          progress: 50,
          filesCompleted: 2,
          totalFiles: 4,
          compressionStartTime: Date.now() - 60_000,
          finalStats: compressionStats,
          message: "Done here",
        }}
        onCancel={() => {}}
        onReset={() => {}}
      />,
    );
    expect(screen.getByTestId("compression-status").textContent).toBe(line);
    expect(buttons()).toEqual(shown);
    expect(screen.queryByTestId("compression-count")?.textContent ?? null).toBe(
      status === "compressing" ? "2 of 4 files" : null,
    );
    expect(screen.queryByTestId("compression-stats") !== null).toBe(stats);
    expect(screen.queryByText("Done here") !== null).toBe(message);
  });

  it("shows a compression run's figures and its rate while it runs", () => {
    const { rerender } = render(
      <CompressionProgressCard
        state={{ status: "compressing", progress: 50, filesCompleted: 2, totalFiles: 4, compressionStartTime: Date.now() - 60_000 }}
        onCancel={() => {}}
        onReset={() => {}}
      />,
    );
    expect(screen.getByTestId("compression-rate").textContent).toMatch(/^2\.0 files\/min$/);
    expect(screen.getByTestId("compression-eta").textContent).toMatch(/^ETA /);
    rerender(
      <CompressionProgressCard
        state={{ status: "success", progress: 100, filesCompleted: 4, totalFiles: 4, finalStats: compressionStats }}
        onCancel={() => {}}
        onReset={() => {}}
      />,
    );
    const stats = screen.getByTestId("compression-stats").textContent;
    expect(stats).toContain("3Successful1Failed4Total Files");
    expect(stats).toContain("Space Saved75%");
    expect(stats).toContain("Original: 4 KB → Compressed: 1 KB");
    expect(stats).toContain("Saved 3 KB of storage space");
  });

  it("a HEIC card spins while discovering, names its tiles, and hands its buttons on", async () => {
    const onCancel = vi.fn();
    const onReset = vi.fn();
    const card = (status: "discovering" | "converting" | "cancelled", error?: string) => (
      <HeicConversionProgressCard
        state={{ status, progress: 40, filesCompleted: 2, totalFiles: 5, finalStats: heicStats, error }}
        onCancel={onCancel}
        onReset={onReset}
      />
    );
    const { rerender } = render(card("discovering"));
    expect(screen.getByTestId("heic-status-line").textContent).toBe("Discovering HEIC files...");
    expect(screen.getByTestId("heic-progress-card").querySelector(".animate-spin")).not.toBeNull();
    expect(buttons()).toEqual([]);

    rerender(card("converting"));
    expect(screen.getByTestId("heic-progress").textContent).toBe("40%");
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onCancel).toHaveBeenCalledOnce();

    rerender(card("cancelled", "Disk full"));
    const figures = Object.fromEntries(
      ["successful", "failed", "skipped", "total-files"].map((k) => [k, screen.getByTestId(`heic-stat-${k}`).textContent]),
    );
    expect(figures).toEqual({ successful: "3", failed: "1", skipped: "1", "total-files": "5" });
    expect(screen.getByTestId("heic-size-comparison").textContent).toBe("Input: 2 KB → Output: 1 KB");
    expect(within(screen.getByTestId("heic-progress-card")).getByTestId("heic-card-error").textContent).toBe("Disk full");
    await userEvent.click(screen.getByRole("button", { name: "Reset" }));
    expect(onReset).toHaveBeenCalledOnce();
  });
});
