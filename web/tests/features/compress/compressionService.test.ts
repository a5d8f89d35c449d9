// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CompressionService } from "@/features/compress/api/compressionService";
import { formatFileSize } from "@/lib/fileSize";
import { installFakeNative, type FakeNative } from "../../support/fakeNative";

let fake: FakeNative;
beforeEach(() => {
  fake = installFakeNative();
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("formatFileSize", () => {
  it.each([
    [0, "0 Bytes"],
    [1, "1 Bytes"],
    [1023, "1023 Bytes"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1048576, "1 MB"],
    [1073741824 * 1.256, "1.26 GB"],
    [1024 ** 4 - 1, "1024 GB"],
    [1024 ** 4, "1 TB"],
    [2.5 * 1024 ** 4, "2.5 TB"],
    [1024 ** 5, "1024 TB"],
  ])("%d bytes is %s", (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
});

describe("CompressionService", () => {
  const service = new CompressionService();

  it("prefixes the native failure text", async () => {
    fake.commands.save_upload_settings = () => {
      throw "Failed to save settings: disk full";
    };
    const error = await service.saveUploadSettings({} as never).catch((e) => e);
    expect(error.message).toBe("Failed to save upload settings: Failed to save settings: disk full");
    expect(String(error)).toBe("Error: Failed to save upload settings: Failed to save settings: disk full");
  });

  it("sends a preset's count only when one is given", async () => {
    fake.commands.apply_threading_preset = () => ({});
    fake.commands.apply_upload_threading_preset = () => ({});
    await service.applyThreadingPreset("Custom", 0);
    await service.applyThreadingPreset("Custom", 6);
    await service.applyUploadThreadingPreset("Balanced");
    await service.applyUploadThreadingPreset("Custom", 3);
    expect(fake.calls.map((c) => c.args)).toEqual([
      { threadingMode: "Custom" },
      { threadingMode: "Custom", maxThreads: 6 },
      { threadingMode: "Balanced" },
      { threadingMode: "Custom", maxUploads: 3 },
    ]);
  });

  it("turns preset rows into records in order", async () => {
    fake.commands.get_threading_presets = () => [
      ["Conservative", "Low", 2],
      ["Balanced", "Mid", 4],
    ];
    await expect(service.getThreadingPresets()).resolves.toEqual([
      { type: "Conservative", description: "Low", concurrency: 2 },
      { type: "Balanced", description: "Mid", concurrency: 4 },
    ]);
  });

  it("passes the discovery back unchanged to the compression", async () => {
    const discovery = { files: [], total_count: 0, jpeg_count: 0, total_size: 0, skipped_files: [], total_files_scanned: 3 };
    fake.commands.compress_folder_fast = () => null;
    await service.compressFolderFast(discovery, "/out");
    expect(fake.calls.at(-1)!.args).toEqual({ fileDiscovery: discovery, outputFolder: "/out" });
  });

  it("only writes a failed purge to the console", async () => {
    const console = vi.spyOn(globalThis.console, "error").mockImplementation(() => {});
    fake.commands.trigger_login_cleanup = () => {
      throw "Failed to open database";
    };
    await expect(service.triggerLoginCleanup()).resolves.toBeUndefined();
    expect(console).toHaveBeenCalledWith("Login data cleanup failed:", "Failed to open database");
  });
});
