import { invoke } from "@/lib/native";
import type { LoginForm } from "../state/validation";

// "Remember me": the event id and the user name live in local storage under `loginCredentials`;
// the password lives only in the system's credential store, reached through three native commands
// (web/BRIDGE.md). Where no store is available the password is simply not remembered. No write of
// the key ever includes a password, and no failure text here carries one.

export const STORAGE_KEY = "loginCredentials";

const EMPTY: LoginForm = { eventId: "", username: "", password: "" };

const text = (value: unknown) => (typeof value === "string" ? value : "");

async function storePassword(eventId: string, username: string, password: string): Promise<void> {
  try {
    await invoke("save_remembered_password", { eventId, username, password });
  } catch {
    console.warn("The password could not be kept in the credential store; it is not remembered.");
  }
}

async function loadPassword(eventId: string, username: string): Promise<string> {
  try {
    return text(await invoke("load_remembered_password", { eventId, username }));
  } catch {
    return "";
  }
}

/**
 * The remembered sign-in: the form values and whether "Remember me" is ticked (exactly when the
 * key exists). A `password` member found in the key fills the form, is moved into the credential
 * store and removed from the key.
 */
export async function loadRemembered(): Promise<{ values: LoginForm; remember: boolean }> {
  const raw = localStorage.getItem(STORAGE_KEY);
  if (raw === null) return { values: EMPTY, remember: false };
  let stored: unknown;
  try {
    stored = JSON.parse(raw);
  } catch {
    return { values: EMPTY, remember: true };
  }
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return { values: EMPTY, remember: true };
  const record = stored as Record<string, unknown>;
  const eventId = text(record.eventId);
  const username = text(record.username);
  let password: string;
  if ("password" in record) {
    password = text(record.password);
    const rest = { ...record };
    delete rest.password;
    localStorage.setItem(STORAGE_KEY, JSON.stringify(rest));
    if (password) await storePassword(eventId, username, password);
  } else {
    password = await loadPassword(eventId, username);
  }
  return { values: { eventId, username, password }, remember: true };
}

/** Keeps the event id and user name in the key and the password in the credential store. */
export async function rememberSignIn({ eventId, username, password }: LoginForm): Promise<void> {
  localStorage.setItem(STORAGE_KEY, JSON.stringify({ eventId, username }));
  await storePassword(eventId, username, password);
}

/** Removes the key and any remembered password. */
export async function forgetSignIn(): Promise<void> {
  localStorage.removeItem(STORAGE_KEY);
  try {
    await invoke("forget_remembered_password");
  } catch {
    // Nothing was remembered, or there is no credential store.
  }
}
