import { invoke, openDialog } from "@/lib/native";
import type { R2Config } from "@/types";

/** The folder upload's native calls. */
export const uploadApi = {
  /** The folder picker's answer: a path, or nothing when it was closed without a choice. */
  pickFolder: () => openDialog({ directory: true, multiple: false, recursive: true }),
  listFiles: (directory: string) => invoke("list_files", { directory }),
  upload: (directory: string, config: R2Config, eventId: string, checkDuplicates: boolean) =>
    invoke("upload_files", { directory, config: JSON.stringify(config), eventId, checkDuplicates }),
  cancel: () => invoke("cancel_upload"),
};
