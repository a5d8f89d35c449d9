import { invoke } from "@/lib/native";
import type { TypeFilter } from "../types";

/** The most sessions the history screen lists at a time. */
export const HISTORY_LIMIT = 100;

/** The event filter applies to uploads and large uploads only. */
export function eventFilterApplies(type: TypeFilter): boolean {
  return type === "upload" || type === "large_upload";
}

/** The arguments of one list load for the chosen filters. */
export function sessionQuery(type: TypeFilter, eventId: string) {
  return {
    operationType: type === "all" ? null : type,
    eventId: eventId && eventFilterApplies(type) ? eventId : null,
    limit: HISTORY_LIMIT,
  };
}

export const historyApi = {
  fixStuckSessions: () => invoke("fix_stuck_sessions"),
  getSessions: (type: TypeFilter, eventId: string) =>
    invoke("get_history_sessions", sessionQuery(type, eventId)),
  getEventIds: () => invoke("get_event_ids"),
  getSession: (sessionId: string) => invoke("get_session_details", { sessionId }),
  getSessionFiles: (sessionId: string) =>
    invoke("get_session_files", { sessionId, statusFilter: null }),
  collectFiles: (filePaths: string[], destinationFolder: string) =>
    invoke("collect_files_to_folder", { filePaths, destinationFolder }),
  reveal: (filePath: string) => invoke("reveal_file_in_explorer", { filePath }),
};
