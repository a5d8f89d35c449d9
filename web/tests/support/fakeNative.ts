// A stand-in for the window host's side of the bridge (web/BRIDGE.md), for tests that run the page
// in jsdom: it answers commands from a table, records every call and delivers events. The file
// facility writes real files, so tests read written reports back from disk.
import { readFileSync, writeFileSync } from "node:fs";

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
    emit: (name, payload) => window.__corvane_event?.(name, payload),
    called: (cmd) => fake.calls.filter((c) => c.cmd === cmd).length,
  };
  const key = (args: Record<string, unknown>) => `${args.eventId}\u0000${args.username}`;
  fake.commands = {
    "plugin:app|version": () => "1.0.0",
    "plugin:event|listen": (args) => args.handler,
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
  window.webkit = {
    messageHandlers: {
      corvane: {
        postMessage: async ({ cmd, args }) => {
          fake.calls.push({ cmd, args });
          const command = fake.commands[cmd];
          if (!command) throw new Error(`Command ${cmd} not found`);
          return command(args);
        },
      },
    },
  };
  return fake;
}
