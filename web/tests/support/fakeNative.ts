// A stand-in for the window host in tests that run the page in jsdom: it injects the same
// `window.__CORVANE__` object that the host's bridge script injects (web/BRIDGE.md), answers
// commands from a table, records every call with the arguments the host would receive, and
// delivers events. The file facility writes real files, so tests read written reports back.
import { readFileSync, writeFileSync } from "node:fs";
import type { HostBridge, HostEvent } from "@/lib/native";

export type Command = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface FakeNative {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  commands: Record<string, Command>;
  /** The credential store of the remembered password; null means the system has none. */
  secrets: Map<string, string> | null;
  emit(name: string, payload: unknown): void;
  called(cmd: string): number;
}

export function installFakeNative(overrides: Record<string, Command> = {}): FakeNative {
  const fake: FakeNative = {
    calls: [],
    secrets: new Map(),
    commands: {},
    emit: (name, payload) => {
      for (const [id, l] of listeners) if (l.event === name) l.handler({ event: name, id, payload });
    },
    called: (cmd) => fake.calls.filter((c) => c.cmd === cmd).length,
  };
  const listeners = new Map<number, { event: string; handler: (e: HostEvent) => void }>();
  let nextId = 1;
  const key = (args: Record<string, unknown>) => `${args.eventId}\u0000${args.username}`;
  fake.commands = {
    "plugin:app|version": () => "1.0.0",
    "plugin:event|listen": () => nextId++,
    "plugin:event|unlisten": () => null,
    "plugin:dialog|message": () => null,
    "plugin:fs|write_text_file": (args) => {
      writeFileSync(String(args.path), String(args.contents), "utf8");
      return null;
    },
    "plugin:fs|read_file": (args) => readFileSync(String(args.path)).toString("base64"),
    load_compression_settings: () => ({
      threading_mode: "Aggressive",
      jpeg_quality: 85,
      keep_metadata: true,
      progressive: true,
      max_concurrent_compression: 8,
    }),
    load_upload_settings: () => ({
      threading_mode: "Conservative",
      max_concurrent_uploads: 4,
      retry_attempts: 5,
      retry_delay_ms: 2000,
    }),
    get_system_info: () => ({ cpu_cores: 8, max_concurrent_operations: 16, cleanup_retention_days: 30 }),
    trigger_login_cleanup: () => null,
    save_remembered_password: (args) => {
      if (!fake.secrets) throw "No credential store is available";
      fake.secrets.clear();
      fake.secrets.set(key(args), String(args.password));
      return null;
    },
    load_remembered_password: (args) => {
      if (!fake.secrets) throw "No credential store is available";
      return fake.secrets.get(key(args)) ?? null;
    },
    forget_remembered_password: () => {
      fake.secrets?.clear();
      return null;
    },
    ...overrides,
  };
  // Like the host, a failure answers the plain error text.
  const invoke = async (cmd: string, args: unknown = {}) => {
    const a = (args ?? {}) as Record<string, unknown>;
    fake.calls.push({ cmd, args: a });
    const command = fake.commands[cmd];
    if (!command) throw `Command ${cmd} not found`;
    try {
      const value = await command(a);
      return value === undefined ? null : value;
    } catch (error) {
      throw error instanceof Error ? error.message : error;
    }
  };
  const bridge: HostBridge = {
    invoke,
    listen: async (event, handler) => {
      const id = (await invoke("plugin:event|listen", { event })) as number;
      listeners.set(id, { event, handler });
      return async () => {
        if (!listeners.delete(id)) return;
        await invoke("plugin:event|unlisten", { event, eventId: id });
      };
    },
    app: { version: () => invoke("plugin:app|version") },
    dialog: {
      open: (options) => invoke("plugin:dialog|open", { options: options || {} }),
      save: (options) => invoke("plugin:dialog|save", { options: options || {} }),
      message: (message, o) => invoke("plugin:dialog|message", { message, title: o?.title, kind: o?.kind }),
    },
    fs: {
      readFile: async (path) => Uint8Array.from(Buffer.from(String(await invoke("plugin:fs|read_file", { path })), "base64")),
      writeTextFile: (path, contents) => invoke("plugin:fs|write_text_file", { path, contents }),
    },
  };
  Object.defineProperty(window, "__CORVANE__", { value: bridge, configurable: true, writable: true });
  return fake;
}
