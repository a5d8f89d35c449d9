// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, expectTypeOf, it, vi } from "vitest";
import type { CompressionSummary, LargeUploadProgress, LogLine } from "@/generated/commands";
import { InvokeError, invoke, listen, readFile, type CommandName, type EventPayload } from "@/lib/native";
import { mirrorLogLine, startLogMirror } from "@/lib/logMirror";
import { installFakeNative, type FakeNative } from "../support/fakeNative";

let fake: FakeNative;
beforeEach(() => {
  fake = installFakeNative();
});
afterEach(() => {
  vi.restoreAllMocks();
});
describe("native bridge", () => {
  it("posts {cmd, args} and answers the command's value", async () => {
    fake.commands.get_session_details = (args) => ({ got: args });
    await expect(invoke("get_session_details", { sessionId: "x" })).resolves.toEqual({ got: { sessionId: "x" } });
    expect(fake.calls.at(-1)).toEqual({ cmd: "get_session_details", args: { sessionId: "x" } });
    fake.commands.reset_database = () => undefined;
    await expect(invoke("reset_database")).resolves.toBeNull();
    expect(fake.calls.at(-1)).toEqual({ cmd: "reset_database", args: {} });
  });

  it("rejects with the native error text, as the host rejects with it", async () => {
    fake.commands.get_session_details = () => {
      throw "Session not found";
    };
    const text = (await invoke("get_session_details", { sessionId: "s" }).catch((e: unknown) => e)) as InvokeError;
    expect(text).toBeInstanceOf(InvokeError);
    expect(text.message).toBe("Session not found");
    const unknown = (await invoke("no_such_command" as CommandName).catch((e: unknown) => e)) as InvokeError;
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

  it("types each payload by its event's name and refuses a name no native code declares", () => {
    expectTypeOf<EventPayload<"compression-complete">>().toEqualTypeOf<CompressionSummary>();
    expectTypeOf<EventPayload<"large-upload-progress">>().toEqualTypeOf<LargeUploadProgress>();
    expectTypeOf<Parameters<typeof listen<"log://log">>[1]>().parameter(0).toEqualTypeOf<LogLine>();
    // @ts-expect-error: no such event
    const unknown = () => listen("compression-finished", () => {});
    expect(typeof unknown).toBe("function");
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
