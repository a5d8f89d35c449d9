import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "@/lib/native";
import { historyApi } from "../api/historyApi";
import type { OperationSession } from "@/generated/commands";
import type { TypeFilter } from "../types";

/**
 * The history screen's list. Opening closes the sessions an earlier run left "running"
 * (the repair), lists at once without waiting for it, and lists again with the event ids once
 * the repair has answered. Every filter change lists again; failures reach the console only.
 */
export function useHistory(initial?: { typeFilter: TypeFilter; eventFilter: string }) {
  const [sessions, setSessions] = useState<OperationSession[]>([]);
  const [loading, setLoading] = useState(true);
  // True once the list that follows the repair is shown and the event ids have answered: the
  // opening's loads are over.
  const [opened, setOpened] = useState(false);
  const [typeFilter, setTypeFilter] = useState<TypeFilter>(initial?.typeFilter ?? "all");
  const [eventFilter, setEventFilter] = useState(initial?.eventFilter ?? "");
  const [eventIds, setEventIds] = useState<string[]>([]);
  const filters = useRef({ typeFilter, eventFilter });
  filters.current = { typeFilter, eventFilter };
  // A slow answer never replaces the answer of a later request; the spinner ends with the last.
  const latest = useRef(0);
  const shown = useRef(0);
  const mounted = useRef(true);

  const loadSessions = useCallback(async () => {
    const ticket = ++latest.current;
    const { typeFilter: type, eventFilter: event } = filters.current;
    setLoading(true);
    try {
      const answer = await historyApi.getSessions(type, event);
      if (mounted.current && ticket > shown.current) {
        shown.current = ticket;
        setSessions(answer);
      }
    } catch (error) {
      console.error("Failed to load sessions:", errorText(error));
    } finally {
      if (mounted.current && ticket === latest.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    historyApi
      .fixStuckSessions()
      .catch((error) => console.error("Failed to fix stuck sessions:", errorText(error)))
      .then(() => {
        if (!mounted.current) return;
        const listed = loadSessions();
        const events = historyApi
          .getEventIds()
          .then((ids) => mounted.current && setEventIds(ids))
          .catch((error) => console.error("Failed to load event IDs:", errorText(error)));
        // The event choice changes the height above the list: a place put back before it has
        // come would be cut to a shorter screen.
        void Promise.all([listed, events]).then(() => mounted.current && setOpened(true));
      });
    return () => {
      mounted.current = false;
    };
  }, [loadSessions]);

  // The first run is the opening load; each later one follows a filter change.
  useEffect(() => {
    void loadSessions();
  }, [typeFilter, eventFilter, loadSessions]);

  return { sessions, loading, opened, typeFilter, setTypeFilter, eventFilter, setEventFilter, eventIds };
}
