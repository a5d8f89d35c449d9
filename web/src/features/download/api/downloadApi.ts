import { invoke, message, openDialog, type MessageKind } from "@/lib/native";
import type { DownloadTokenSet } from "@/types";

export type DownloadType = "raw" | "processed";

/** What the native side reports of the running download: the finished fraction and the counts. */
export interface NativeProgress {
  fraction: number;
  downloaded: number;
  expected: number;
}

/** The object-store download of one token set into `destinationFolder`; resolves when it ends. */
export async function downloadImages(
  eventId: string,
  downloadType: DownloadType,
  destinationFolder: string,
  set: DownloadTokenSet,
): Promise<void> {
  const credentials = set.token.result!;
  await invoke("download_images_from_r2", {
    eventId,
    downloadType,
    destinationFolder,
    bucket: set.bucket,
    paths: set.paths,
    accessKeyId: credentials.accessKeyId,
    secretAccessKey: credentials.secretAccessKey,
    sessionToken: credentials.sessionToken,
  });
}

export async function getDownloadProgress(): Promise<NativeProgress> {
  const answer = (await invoke("get_download_progress")) as [number, number, number];
  const [fraction, downloaded, expected] = answer;
  return { fraction: Number(fraction) || 0, downloaded: Number(downloaded) || 0, expected: Number(expected) || 0 };
}

export async function cancelDownload(): Promise<void> {
  await invoke("cancel_download");
}

/** The destination picker: the chosen folder, or null when the user cancels. */
export async function pickDownloadFolder(): Promise<string | null> {
  const chosen = await openDialog({ directory: true, multiple: false, title: "Select Download Destination Folder" });
  return typeof chosen === "string" ? chosen : null;
}

export function showMessage(text: string, title: string, kind: MessageKind): Promise<void> {
  return message(text, { title, kind });
}
