import { invoke, message, openDialog, type MessageKind } from "@/lib/native";
import type { R2DownloadOutcome } from "@/generated/commands";
import type { DownloadTokenSet } from "@/types";

export type DownloadType = "raw" | "processed";

/** What the native side reports of the running download: the finished fraction and the counts. */
export interface NativeProgress {
  fraction: number;
  downloaded: number;
  expected: number;
}

/** A download call that ended because the user cancelled its run. */
export class DownloadCancelled extends Error {
  constructor() {
    super("Download cancelled");
    this.name = "DownloadCancelled";
  }
}

// The native side runs one download at a time and its cancel stops the one running, so the
// calls are numbered here: a call that fails after a cancel of its own run rejects with
// DownloadCancelled, whichever screen pressed the cancel (one found running after a sign-in
// is cancelled by a holder other than the one that started it).
let calls = 0;
let cancelledCall = 0;

/**
 * The object-store download of one token set into `destinationFolder`; resolves with what it
 * fetched and what it kept when it ends, rejects with DownloadCancelled when the user
 * cancelled it, else with the native failure.
 */
export async function downloadImages(
  eventId: string,
  downloadType: DownloadType,
  destinationFolder: string,
  set: DownloadTokenSet,
): Promise<R2DownloadOutcome> {
  const call = ++calls;
  const credentials = set.token.result!;
  try {
    return await invoke("download_images_from_r2", {
      eventId,
      downloadType,
      destinationFolder,
      bucket: set.bucket,
      paths: set.paths,
      accessKeyId: credentials.accessKeyId,
      secretAccessKey: credentials.secretAccessKey,
      sessionToken: credentials.sessionToken,
    });
  } catch (failure) {
    throw cancelledCall === call ? new DownloadCancelled() : failure;
  }
}

export async function getDownloadProgress(): Promise<NativeProgress> {
  const answer = (await invoke("get_download_progress")) as [number, number, number];
  const [fraction, downloaded, expected] = answer;
  return { fraction: Number(fraction) || 0, downloaded: Number(downloaded) || 0, expected: Number(expected) || 0 };
}

/** Stops the running download; its call then rejects with DownloadCancelled. */
export async function cancelDownload(): Promise<void> {
  // Marked before the native answer: the run may end, and its call fail, before the cancel's
  // own answer arrives.
  const before = cancelledCall;
  cancelledCall = calls;
  try {
    await invoke("cancel_download");
  } catch (failure) {
    cancelledCall = before;
    throw failure;
  }
}

/** The destination picker: the chosen folder, or null when the user cancels. */
export async function pickDownloadFolder(): Promise<string | null> {
  const chosen = await openDialog({ directory: true, multiple: false, title: "Select Download Destination Folder" });
  return typeof chosen === "string" ? chosen : null;
}

export function showMessage(text: string, title: string, kind: MessageKind): Promise<void> {
  return message(text, { title, kind });
}
