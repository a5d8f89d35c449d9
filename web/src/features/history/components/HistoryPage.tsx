import { Archive, ArrowUp, Calendar, CircleCheck, CircleX, Clock, FileText, FileUp, Filter, Folder, History, Loader2, SkipForward } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { useLocation, useNavigate } from "react-router";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { eventFilterApplies } from "../api/historyApi";
import { formatDuration, formatStartTime, operationLabel } from "../state/format";
import { listPlaceFor, rememberListPlace } from "../state/listPlace";
import { useHistory } from "../state/useHistory";
import type { OperationSession } from "@/generated/commands";
import type { TypeFilter } from "../types";
import { listBadgeVariant, OperationIcon, StatusIcon } from "./sessionDisplay";

const TYPE_BUTTONS: Array<{ value: TypeFilter; label: string; icon?: typeof ArrowUp }> = [
  { value: "all", label: "All" },
  { value: "upload", label: "Upload", icon: ArrowUp },
  { value: "large_upload", label: "Large Upload", icon: FileUp },
  { value: "compression", label: "Compression", icon: Archive },
];

function SessionCard({ session, onOpen }: { session: OperationSession; onOpen: () => void }) {
  const navigate = useNavigate();
  const open = () => {
    onOpen();
    navigate(`/history/${session.session_id}`);
  };
  const duration = formatDuration(session);
  const openFromButton = (e: MouseEvent) => {
    e.stopPropagation();
    open();
  };
  return (
    <Card
      className="cursor-pointer transition-shadow hover:shadow-md"
      onClick={open}
      data-testid="session-card"
      data-session-id={session.session_id}
    >
      <CardHeader className="flex-row items-start justify-between gap-4 pb-2">
        <div className="flex min-w-0 flex-col gap-1">
          <div className="flex items-center gap-2 font-semibold">
            <OperationIcon type={session.operation_type} />
            <span>{operationLabel(session.operation_type)}</span>
            <StatusIcon status={session.status} />
          </div>
          <div className="flex flex-wrap items-center gap-3 text-xs text-muted-foreground">
            <span className="flex items-center gap-1">
              <Calendar className="size-3" />
              {formatStartTime(session.start_timestamp)}
            </span>
            {duration !== null && (
              <span className="flex items-center gap-1" data-testid="session-duration">
                <Clock className="size-3" />
                {duration}
              </span>
            )}
          </div>
        </div>
        <div className="flex shrink-0 flex-col items-end gap-1">
          <Badge variant={listBadgeVariant(session.status)}>{session.status}</Badge>
          {session.event_id && (
            <Badge variant="plain" className="bg-gray-100 text-gray-700">
              {session.event_id}
            </Badge>
          )}
          <span className="font-mono text-[10px] text-muted-foreground">{session.session_id}</span>
        </div>
      </CardHeader>
      <CardContent className="flex flex-col gap-2 text-sm">
        {session.input_folder && (
          <div className="flex items-start gap-1 text-xs">
            <Folder className="mt-0.5 size-3 shrink-0" />
            <span className="text-muted-foreground">Input:</span>
            <span className="break-all font-mono">{session.input_folder}</span>
          </div>
        )}
        <div className="flex flex-wrap items-center justify-between gap-2">
          <div className="flex items-center gap-3 text-xs" data-testid="session-counts">
            <span className="flex items-center gap-1">
              <CircleCheck className="size-3 text-green-600" />
              {session.successful_files} success
            </span>
            {session.failed_files > 0 && (
              <span className="flex items-center gap-1">
                <CircleX className="size-3 text-red-600" />
                {session.failed_files} failed
              </span>
            )}
            {session.skipped_files > 0 && (
              <span className="flex items-center gap-1">
                <SkipForward className="size-3 text-amber-500" />
                {session.skipped_files} skipped
              </span>
            )}
          </div>
          <Button variant="outline" size="sm" onClick={openFromButton}>
            <FileText />
            View Details
          </Button>
        </div>
      </CardContent>
    </Card>
  );
}

export function HistoryPage() {
  const { state: navigationState } = useLocation();
  // Read once: the place that "Back to History" returns to.
  const [returnTo] = useState(() => listPlaceFor(navigationState));
  const { sessions, loading, opened, typeFilter, setTypeFilter, eventFilter, setEventFilter, eventIds } =
    useHistory(returnTo ?? undefined);
  const showEvents = eventFilterApplies(typeFilter) && eventIds.length > 0;
  const rootRef = useRef<HTMLDivElement>(null);
  const restoring = useRef(returnTo !== null);

  useEffect(() => rememberListPlace({ typeFilter, eventFilter }), [typeFilter, eventFilter]);

  // Opening a session notes how far the screen was scrolled; once the opening's loads are
  // over, a return puts the list back there.
  const noteScroll = () => {
    const scroller = rootRef.current?.closest("main");
    if (scroller) rememberListPlace({ scrollTop: scroller.scrollTop });
  };
  useLayoutEffect(() => {
    const scroller = rootRef.current?.closest("main");
    if (!restoring.current || !opened || loading || !scroller) return;
    restoring.current = false;
    scroller.scrollTop = returnTo?.scrollTop ?? 0;
  }, [opened, loading, returnTo]);

  return (
    <div ref={rootRef} className="flex flex-col gap-4 p-6">
      <div>
        <h2 className="flex items-center gap-2 text-2xl font-bold">
          <History className="size-6" />
          Operation History
        </h2>
        <p className="text-sm text-muted-foreground">View and export past upload and compression operations</p>
      </div>

      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <Filter className="size-4" />
            Filters
          </CardTitle>
        </CardHeader>
        <CardContent className="flex flex-wrap gap-6">
          <div className="flex flex-col gap-2">
            <span className="text-sm font-medium">Operation Type</span>
            <div className="flex flex-wrap gap-2" data-testid="type-filter">
              {TYPE_BUTTONS.map(({ value, label, icon: Icon }) => (
                <Button
                  key={value}
                  size="sm"
                  variant={typeFilter === value ? "default" : "outline"}
                  aria-pressed={typeFilter === value}
                  onClick={() => setTypeFilter(value)}
                >
                  {Icon && <Icon />}
                  {label}
                </Button>
              ))}
            </div>
          </div>
          {showEvents && (
            <div className="flex flex-col gap-2">
              <label htmlFor="history-event" className="text-sm font-medium">
                Event ID
              </label>
              <select
                id="history-event"
                className="h-8 rounded-md border border-input bg-background px-2 text-sm"
                value={eventFilter}
                onChange={(e) => setEventFilter(e.target.value)}
              >
                <option value="">All Events</option>
                {eventIds.map((id) => (
                  <option key={id} value={id}>
                    {id}
                  </option>
                ))}
              </select>
            </div>
          )}
        </CardContent>
      </Card>

      {loading ? (
        <div className="flex justify-center py-12" data-testid="history-loading">
          <Loader2 className="size-8 animate-spin text-muted-foreground" />
        </div>
      ) : sessions.length === 0 ? (
        <Card>
          <CardContent className="flex flex-col items-center gap-2 py-12 text-center">
            <History className="size-10 text-muted-foreground" />
            <p className="font-medium">No operation history found</p>
            <p className="text-sm text-muted-foreground">Operations will appear here after you upload or compress files</p>
          </CardContent>
        </Card>
      ) : (
        // The list grows with its sessions and scrolls with the screen, so a tall window is filled.
        <div data-testid="session-list">
          <div className="flex flex-col gap-3">
            {sessions.map((s) => (
              <SessionCard key={s.session_id} session={s} onOpen={noteScroll} />
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
