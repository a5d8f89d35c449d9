// The page's one way to the native side. Every screen goes through this module; the contract
// with the window host is written down in web/BRIDGE.md.
//
// Calls: the host registers a WebKit script message handler with reply named "corvane"; the page
// posts {cmd, args} to it and gets a promise that resolves with the command's JSON answer or
// rejects with the command's error text.
// Events: the host evaluates `window.__corvane_event(name, payload)` in the page; the page hands
// the payload to every handler registered for that name.
//
// Nothing here logs: invoke arguments may carry passwords and object-store credentials.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type InvokeArgs = Record<string, unknown>;

export const MESSAGE_HANDLER = "corvane";
export const EVENT_FUNCTION = "__corvane_event";

interface ReplyHandler {
  postMessage(message: { cmd: string; args: InvokeArgs }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
    [EVENT_FUNCTION]?: (name: string, payload: unknown) => void;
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

function handler(): ReplyHandler {
  const h = window.webkit?.messageHandlers?.[MESSAGE_HANDLER];
  if (!h || typeof h.postMessage !== "function") {
    throw new InvokeError("The native bridge is not available");
  }
  return h;
}

/** Runs one command (an application command or a "plugin:facility|command") with its arguments. */
export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  try {
    const answer = await handler().postMessage({ cmd, args });
    return (answer === undefined ? null : answer) as T;
  } catch (error) {
    throw error instanceof InvokeError ? error : new InvokeError(errorText(error));
  }
}

// ---- events ----------------------------------------------------------------------------------

export type EventHandler<T = unknown> = (payload: T) => void;
export type UnlistenFn = () => void;

const listeners = new Map<string, Map<number, EventHandler>>();
let nextHandlerId = 1;

function deliver(name: string, payload: unknown): void {
  const forName = listeners.get(name);
  if (!forName) return;
  for (const fn of [...forName.values()]) {
    try {
      fn(payload);
    } catch (error) {
      console.error(`Event handler for ${name} failed:`, errorText(error));
    }
  }
}

if (typeof window !== "undefined") {
  window[EVENT_FUNCTION] = deliver;
}

/**
 * Subscribes `fn` to the event `name` and tells the host through `plugin:event|listen`. Resolves
 * with the function that ends the subscription; rejects when the host refuses the subscription.
 */
export async function listen<T = unknown>(name: string, fn: EventHandler<T>): Promise<UnlistenFn> {
  const id = nextHandlerId++;
  let forName = listeners.get(name);
  if (!forName) {
    forName = new Map();
    listeners.set(name, forName);
  }
  forName.set(id, fn as EventHandler);
  try {
    await invoke("plugin:event|listen", { event: name, handler: id });
  } catch (error) {
    forName.delete(id);
    throw error;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    unlisten(name, id);
  };
}

/** Ends the subscription `id` of the event `name`; a failure of the host's side is ignored. */
export function unlisten(name: string, id: number): void {
  const forName = listeners.get(name);
  if (!forName?.delete(id)) return;
  if (forName.size === 0) listeners.delete(name);
  invoke("plugin:event|unlisten", { event: name, eventId: id }).catch(() => {});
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
  return invoke<string>("plugin:app|version");
}

/** The chosen path, the list of paths when `multiple` is set, or null when the user cancels. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { ...options });
}

/** The chosen path, or null when the user cancels. */
export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { ...options });
}

/** Shows a message box and resolves once the user has closed it. */
export async function message(text: string, options: { title?: string; kind?: MessageKind } = {}): Promise<void> {
  await invoke("plugin:dialog|message", { message: text, ...options });
}

/** The whole file as bytes; the host answers Base64 text (a plain byte array is accepted too). */
export async function readFile(path: string): Promise<Uint8Array> {
  const answer = await invoke<unknown>("plugin:fs|read_file", { path });
  if (typeof answer === "string") return decodeBase64(answer);
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  throw new InvokeError("read_file answered no bytes");
}

/** Creates or replaces the file with the text in UTF-8. */
export async function writeTextFile(path: string, contents: string): Promise<void> {
  await invoke("plugin:fs|write_text_file", { path, contents });
}

export function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
