// The page's own filter choices on the history screens. The records (sessions, file rows, the
// collection result) come from generated/commands.ts.

import type { FileStatus } from "@/generated/commands";

/** The type buttons of the history screen; HEIC conversions are listed under "all" only. */
export type TypeFilter = "all" | "upload" | "large_upload" | "compression";

/** The status buttons of the session's file table. */
export type FileFilter = "all" | FileStatus;
