// Where the history list was left: its filters and how far the screen was scrolled. "Back to
// History" on a session's screen returns there; the sidebar's History starts afresh.
import type { TypeFilter } from "../types";

export interface ListPlace {
  typeFilter: TypeFilter;
  eventFilter: string;
  scrollTop: number;
}

/** The navigation state that "Back to History" sends along. */
export const RETURN_TO_LIST = { returnToList: true } as const;

let place: ListPlace | null = null;

export function rememberListPlace(next: Partial<ListPlace>): void {
  place = { typeFilter: "all", eventFilter: "", scrollTop: 0, ...place, ...next };
}

/** The place to return to, when the navigation asked for it and the list was shown before. */
export function listPlaceFor(navigationState: unknown): ListPlace | null {
  const asked =
    !!navigationState && typeof navigationState === "object" && (navigationState as { returnToList?: unknown }).returnToList === true;
  return asked ? place : null;
}

export function forgetListPlace(): void {
  place = null;
}
