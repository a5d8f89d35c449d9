// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { InvokeError, invoke, listen, readFile } from "@/lib/native";
import { CompressionService } from "@/services/compressionService";
import { mirrorLogLine, startLogMirror } from "@/lib/logMirror";
import { installFakeNative, type FakeNative } from "./support/fakeNative";

let fake: FakeNative;
beforeEach(() => {
  fake = installFakeNative();
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("native bridge", () => {
  it("posts {cmd, args} and answers the command's value", async () => {
    fake.commands.echo = (args) => ({ got: args });
    await expect(invoke("echo", { sessionId: "x" })).resolves.toEqual({ got: { sessionId: "x" } });
    expect(fake.calls.at(-1)).toEqual({ cmd: "echo", args: { sessionId: "x" } });
    fake.commands.nothing = () => undefined;
    await expect(invoke("nothing")).resolves.toBeNull();
  });

  it("rejects with the native error text, as the host rejects with it", async () => {
    fake.commands.fails = () => {
      throw "Session not found";
    };
    const text = (await invoke("fails").catch((e: unknown) => e)) as InvokeError;
    expect(text).toBeInstanceOf(InvokeError);
    expect(text.message).toBe("Session not found");
    const unknown = (await invoke("no_such_command").catch((e: unknown) => e)) as InvokeError;
    expect(unknown.message).toBe("Command no_such_command not found");
  });

  it("fails plainly when the page runs outside the window", async () => {
    delete window.__CORVANE__;
    await expect(invoke("load_app_settings")).rejects.toThrow("The native bridge is not available");
  });

  it("delivers events by name until unsubscribed, and tells the host", async () => {
    const seen: unknown[] = [];
    const stop = await listen("compression-progress", (p) => seen.push(p));
    const other = await listen("compression-complete", () => seen.push("wrong"));
    fake.emit("compression-progress", { files_completed: 1, total_files: 2 });
    stop();
    fake.emit("compression-progress", { files_completed: 2, total_files: 2 });
    other();
    expect(seen).toEqual([{ files_completed: 1, total_files: 2 }]);
    const listenCall = fake.calls.find((c) => c.cmd === "plugin:event|listen")!;
    expect(listenCall.args).toEqual({ event: "compression-progress" });
    await vi.waitFor(() =>
      expect(fake.calls.find((c) => c.cmd === "plugin:event|unlisten")?.args).toEqual({
        event: "compression-progress",
        eventId: 1,
      }),
    );
  });

  it("rejects a subscription the host refuses and delivers nothing to it", async () => {
    fake.commands["plugin:event|listen"] = () => {
      throw "Command plugin:event|listen not allowed by ACL";
    };
    const seen: unknown[] = [];
    await expect(listen("log://log", (p) => seen.push(p))).rejects.toThrow("not allowed by ACL");
    fake.emit("log://log", { level: 3, message: "x" });
    expect(seen).toEqual([]);
  });

  it("reads files as bytes", async () => {
    fake.commands["plugin:fs|read_file"] = () => btoa("\u0000\u00ffhi");
    expect([...(await readFile("/f"))]).toEqual([0, 255, 104, 105]);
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

describe("log mirror", () => {
  it("writes native log lines to the console at their level and refuses unknown levels", async () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await startLogMirror();
    expect(log).toHaveBeenCalledWith("Logging initialized successfully");
    fake.emit("log://log", { level: 4, message: "\u001b[33mslow stage\u001b[0m" });
    expect(warn).toHaveBeenCalledWith("slow stage");
    expect(() => mirrorLogLine({ level: 9, message: "x" })).toThrow("unknown log level 9");
  });

  it("reports a subscription that cannot be made", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.commands["plugin:event|listen"] = () => {
      throw "refused";
    };
    await startLogMirror();
    expect(error).toHaveBeenCalledWith("Failed to initialize logging:", "refused");
  });
});
