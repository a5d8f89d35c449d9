// The page's one way to the native side. Every screen goes through this module; the contract
// with the window host is written down in web/BRIDGE.md.
//
// The host injects `window.__CORVANE__` into our own page before the page's scripts run (calls
// go over a WebKit script message handler, answers come back as scripts the host runs in the
// page; see BRIDGE.md). This module wraps that object: `invoke` resolves
// with the command's JSON answer or rejects with its error text; `listen` subscribes to a native
// event and hands each handler the event's payload. Both are typed by the generated types: a
// command's arguments and answer, an event's payload, each follow from the name.
//
// Nothing here logs: invoke arguments may carry passwords and object-store credentials.

import type { CommandArgs, CommandName, CommandResult, EventName, EventPayload } from "@/generated/commands";

export type { CommandArgs, CommandName, CommandResult, EventName, EventPayload };

/**
 * A command's arguments as the page may give them: a list of byte values (`number[]` in the
 * registry, such as an encoded file) may be a Uint8Array. The host's bridge writes it as the
 * same JSON array of integers in one pass, which for a file of a few MB is much cheaper than
 * a plain array of numbers (JSON.stringify visits each element of that through the bridge's
 * replacer).
 */
export type WireArgs<T> = { [P in keyof T]: T[P] extends number[] ? T[P] | Uint8Array : T[P] };

/** The arguments of `invoke`: optional when the command needs none (or only optional ones). */
export type InvokeArgs<K extends CommandName> =
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  {} extends CommandArgs<K> ? [args?: WireArgs<CommandArgs<K>>] : [args: WireArgs<CommandArgs<K>>];

/** What the host delivers to a listener. */
export interface HostEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

/** The object the window host injects into the page. */
export interface HostBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent) => void): Promise<() => Promise<void> | void>;
  app: { version(): Promise<unknown> };
  dialog: {
    open(options: unknown): Promise<unknown>;
    save(options: unknown): Promise<unknown>;
    message(message: string, options: { title?: string; kind?: string }): Promise<unknown>;
  };
  fs: {
    readFile(path: string): Promise<Uint8Array>;
    writeTextFile(path: string, contents: string): Promise<unknown>;
  };
  /** The deployment's addresses that the host read at start (see lib/deployment.ts). */
  deployment?: { backendBaseUrl: string; objectStoreEndpoint: string; websiteUrl: string };
}

declare global {
  interface Window {
    __CORVANE__?: HostBridge;
  }
}

/** A failed invoke: `message` is the native error text exactly as the host sent it. */
export class InvokeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "InvokeError";
  }
}

/** The text of any failure value, as a native rejection or a thrown error carries it. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(error);
}

function host(): HostBridge {
  const bridge = typeof window === "undefined" ? undefined : window.__CORVANE__;
  if (!bridge) throw new InvokeError("The native bridge is not available");
  return bridge;
}

/** The deployment's addresses the host gave the page, or undefined without a host. */
export function hostDeployment(): HostBridge["deployment"] {
  return typeof window === "undefined" ? undefined : window.__CORVANE__?.deployment;
}

/** Failures of the host reach callers as an InvokeError carrying the native text exactly. */
async function call<T>(run: (bridge: HostBridge) => Promise<unknown>): Promise<T> {
  try {
    const answer = await run(host());
    return (answer === undefined ? null : answer) as T;
  } catch (error) {
    throw error instanceof InvokeError ? error : new InvokeError(errorText(error));
  }
}

/** Runs one application command with its arguments; both are typed by the native registry. */
export function invoke<K extends CommandName>(cmd: K, ...args: InvokeArgs<K>): Promise<CommandResult<K>> {
  const [given] = args;
  return call((bridge) => bridge.invoke(cmd, given ?? {}));
}

// ---- events ----------------------------------------------------------------------------------

export type EventHandler<T = unknown> = (payload: T) => void;
export type UnlistenFn = () => void;

/**
 * Subscribes `fn` to the native event `name`; `fn` receives each event's payload, typed by the
 * event's declaration. Resolves with the function that ends the subscription (a failure to end
 * it is ignored); rejects when the host refuses the subscription.
 */
export async function listen<K extends EventName>(name: K, fn: EventHandler<EventPayload<K>>): Promise<UnlistenFn> {
  // Set at once by the returned function, so no event reaches `fn` after it, even one the host
  // delivers before it has ended the subscription.
  let done = false;
  const stop = await call<() => Promise<void> | void>((bridge) =>
    bridge.listen(name, (event) => {
      if (done) return;
      try {
        fn(event.payload as EventPayload<K>);
      } catch (error) {
        console.error(`Event handler for ${name} failed:`, errorText(error));
      }
    }),
  );
  return () => {
    if (done) return;
    done = true;
    Promise.resolve()
      .then(stop)
      .catch(() => {});
  };
}

// ---- facilities --------------------------------------------------------------------------------

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  recursive?: boolean;
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
  title?: string;
}

export type MessageKind = "info" | "warning" | "error";

/** The application's version text, as the host's configuration holds it. */
export function getVersion(): Promise<string> {
  return call((bridge) => bridge.app.version());
}

/** The chosen path, the list of paths when `multiple` is set, or null when the user cancels. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return call((bridge) => bridge.dialog.open({ ...options }));
}

/** The chosen path, or null when the user cancels. */
export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return call((bridge) => bridge.dialog.save({ ...options }));
}

/** Shows a message box and resolves once the user has closed it. */
export async function message(text: string, options: { title?: string; kind?: MessageKind } = {}): Promise<void> {
  await call((bridge) => bridge.dialog.message(text, { ...options }));
}

/** The whole file as bytes. */
export function readFile(path: string): Promise<Uint8Array> {
  return call((bridge) => bridge.fs.readFile(path));
}

/** Creates or replaces the file with the text in UTF-8. */
export async function writeTextFile(path: string, contents: string): Promise<void> {
  await call((bridge) => bridge.fs.writeTextFile(path, contents));
}
