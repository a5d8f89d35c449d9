import type { UploadFileEntry } from "@/generated/commands";
import { invoke, listen, openDialog, type EventHandler, type EventPayload } from "@/lib/native";

export const LARGE_FILE_EXTENSIONS = ["mp4", "mpeg", "mpg", "webm", "mov", "zip", "tar", "gz", "tgz"];

function paths(answer: string | string[] | null): string[] {
  if (answer === null) return [];
  return Array.isArray(answer) ? answer : [answer];
}

export const largeUploadApi = {
  /** The chosen folder, or null when the picker was cancelled. */
  pickFolder: async (): Promise<string | null> =>
    paths(await openDialog({ directory: true, multiple: false, title: "Select Folder with Large Files" }))[0] ?? null,
  /** The chosen files; empty when the picker was cancelled. */
  pickFiles: async (): Promise<string[]> =>
    paths(
      await openDialog({
        multiple: true,
        title: "Select Large Files",
        filters: [{ name: "Supported Files", extensions: LARGE_FILE_EXTENSIONS }],
      }),
    ),
  discover: (directory: string) => invoke("discover_large_files", { directory }),
  start: (config: string, eventId: string, files: UploadFileEntry[]) =>
    invoke("start_large_upload", { config, eventId, files }),
  pause: () => invoke("pause_large_upload"),
  cancel: () => invoke("cancel_large_upload"),
  recoverableSessions: (eventId: string | null) => invoke("get_recoverable_sessions", { eventId }),
  discard: (sessionId: string, config: string) => invoke("discard_large_upload_session", { sessionId, config }),
  onProgress: (fn: EventHandler<EventPayload<"large-upload-progress">>) => listen("large-upload-progress", fn),
  onOverall: (fn: EventHandler<EventPayload<"large-upload-overall">>) => listen("large-upload-overall", fn),
};
