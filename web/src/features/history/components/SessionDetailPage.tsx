import {
  ArrowLeft,
  Calendar,
  Check,
  Clock,
  Download,
  ExternalLink,
  Folder,
  FolderOpen,
  FolderOutput,
  Loader2,
  Search,
  SkipForward,
  X,
} from "lucide-react";
import { useNavigate, useParams } from "react-router";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { Input } from "@/components/ui/input";
import { cn } from "@/lib/cn";
import { formatDuration, formatStartTime, grouped, operationLabel } from "../state/format";
import { RETURN_TO_LIST } from "../state/listPlace";
import { useSessionDetail, type CollectStatus, type ExportStatus } from "../state/useSessionDetail";
import type { OperationSession } from "@/generated/commands";
import type { FileFilter } from "../types";
import { FileTable } from "./FileTable";
import { detailBadgeVariant, OperationIcon } from "./sessionDisplay";

function Spinner() {
  return (
    <div className="flex justify-center py-12" data-testid="detail-loading">
      <Loader2 className="size-8 animate-spin text-muted-foreground" />
    </div>
  );
}

function BackButton() {
  const navigate = useNavigate();
  return (
    <Button variant="ghost" className="self-start" onClick={() => navigate("/history", { state: RETURN_TO_LIST })}>
      <ArrowLeft />
      Back to History
    </Button>
  );
}

function FolderLine({ label, folder, icon: Icon, onReveal }: { label: string; folder: string; icon: typeof Folder; onReveal: (p: string) => void }) {
  return (
    <div className="flex items-center gap-2 text-sm">
      <Icon className="size-4 shrink-0 text-muted-foreground" />
      <span className="font-medium">{label}</span>
      <span className="min-w-0 flex-1 break-all font-mono text-xs">{folder}</span>
      <Button variant="ghost" size="icon" title="Open folder" onClick={() => onReveal(folder)}>
        <ExternalLink />
      </Button>
    </div>
  );
}

function Figure({ value, label, className }: { value: number; label: string; className?: string }) {
  return (
    <div className="flex flex-col items-center">
      <span className={cn("text-2xl font-bold", className)}>{value}</span>
      <span className="text-xs text-muted-foreground">{label}</span>
    </div>
  );
}

function SessionHeading({ session }: { session: OperationSession }) {
  const duration = formatDuration(session);
  return (
    <div className="flex items-start justify-between gap-4">
      <div className="flex min-w-0 flex-col gap-1">
        <h2 className="flex items-center gap-2 text-2xl font-bold" data-testid="session-title">
          <OperationIcon type={session.operation_type} className="size-6" />
          {operationLabel(session.operation_type)} Session
        </h2>
        <div className="flex flex-wrap items-center gap-3 text-sm text-muted-foreground">
          <span className="flex items-center gap-1">
            <Calendar className="size-4" />
            {formatStartTime(session.start_timestamp)}
          </span>
          {duration !== null && (
            <span className="flex items-center gap-1">
              <Clock className="size-4" />
              {duration}
            </span>
          )}
        </div>
        <p className="text-xs text-muted-foreground">
          Session: <span className="font-mono">{session.session_id}</span>
        </p>
      </div>
      <div className="flex shrink-0 flex-col items-end gap-1">
        <Badge variant={detailBadgeVariant(session.status)}>{session.status}</Badge>
        {session.event_id && (
          <Badge variant="plain" className="bg-gray-100 text-gray-700">
            {session.event_id}
          </Badge>
        )}
      </div>
    </div>
  );
}

// Solid colours over the default button's own; `cn` lets these later classes win.
const SOLID_COLOURS: Record<FileFilter, string> = {
  all: "",
  failed: "bg-red-600 text-white hover:bg-red-700",
  skipped: "bg-amber-500 text-white hover:bg-amber-600",
  success: "bg-green-600 text-white hover:bg-green-700",
};

export function SessionDetailPage() {
  const { sessionId } = useParams();
  const d = useSessionDetail(sessionId);

  if (d.loadingSession) return <Spinner />;
  if (!d.session) {
    return (
      <div className="flex flex-col gap-4 p-6">
        <BackButton />
        <Card>
          <CardContent className="flex items-center gap-2 py-8 text-muted-foreground">
            <X className="size-5" />
            Session not found
          </CardContent>
        </Card>
      </div>
    );
  }

  const session = d.session;
  const busy = d.exporting || d.collecting !== null;
  const exportButton = (status: ExportStatus, label: string) => (
    <Button variant="outline" size="sm" disabled={busy} onClick={() => void d.exportFiles(status)}>
      {d.exporting ? <Loader2 className="animate-spin" /> : <Download />}
      {label}
    </Button>
  );
  const collectButton = (status: CollectStatus, label: string, colours: string) => (
    <Button size="sm" className={colours} disabled={busy} onClick={() => void d.collect(status)}>
      {d.collecting === status ? <Loader2 className="animate-spin" /> : <FolderOutput />}
      {label}
    </Button>
  );
  const filterButton = (value: FileFilter, label: string, icon?: React.ReactNode) => (
    <Button
      key={value}
      size="sm"
      variant={d.statusFilter === value ? "default" : "outline"}
      className={d.statusFilter === value ? SOLID_COLOURS[value] : undefined}
      aria-pressed={d.statusFilter === value}
      onClick={() => d.setStatusFilter(value)}
    >
      {icon}
      {label}
    </Button>
  );
  const shown = d.visibleFiles.length;
  const total = d.files.length;

  return (
    <div className="flex flex-col gap-4 p-6">
      <BackButton />
      <SessionHeading session={session} />

      {(session.input_folder || session.output_folder) && (
        <Card>
          <CardContent className="flex flex-col gap-1 pt-4">
            {session.input_folder && (
              <FolderLine label="Input:" folder={session.input_folder} icon={Folder} onReveal={d.reveal} />
            )}
            {session.output_folder && (
              <FolderLine label="Output:" folder={session.output_folder} icon={FolderOpen} onReveal={d.reveal} />
            )}
          </CardContent>
        </Card>
      )}

      <Card>
        <CardHeader>
          <CardTitle>Summary</CardTitle>
        </CardHeader>
        <CardContent className="grid grid-cols-4 gap-4" data-testid="session-summary">
          <Figure value={session.total_files} label="Total Files" />
          <Figure value={session.successful_files} label="Successful" className="text-green-600" />
          <Figure value={session.failed_files} label="Failed" className="text-red-600" />
          <Figure value={session.skipped_files} label="Skipped" className="text-amber-600" />
        </CardContent>
      </Card>

      <Card>
        <CardContent className="flex flex-col gap-3 pt-4">
          <div className="flex flex-wrap gap-2" data-testid="session-actions">
            {d.counts.failed > 0 && (
              <>
                {exportButton("failed", `Export Failed CSV (${d.counts.failed})`)}
                {collectButton("failed", `Collect Failed to Folder (${d.counts.failed})`, SOLID_COLOURS.failed)}
              </>
            )}
            {d.counts.skipped > 0 && (
              <>
                {exportButton("skipped", `Export Skipped CSV (${d.counts.skipped})`)}
                {collectButton(
                  "skipped",
                  `Collect Skipped to Folder (${d.counts.skipped})`,
                  SOLID_COLOURS.skipped,
                )}
              </>
            )}
            {exportButton("all", "Export All CSV")}
          </div>
          {d.lastCollection && (
            <div className="flex flex-wrap items-center gap-2 text-sm" data-testid="last-collection">
              <span>
                Copied <b>{d.lastCollection.copied}</b> file(s)
                {d.lastCollection.not_found > 0 && (
                  <>
                    , <b className="text-amber-600">{d.lastCollection.not_found}</b> not found
                  </>
                )}
                {d.lastCollection.failed > 0 && (
                  <>
                    , <b className="text-red-600">{d.lastCollection.failed}</b> copy failed
                  </>
                )}
              </span>
              <Button variant="outline" size="sm" onClick={() => void d.reveal(d.lastCollection!.destination_folder)}>
                <FolderOpen />
                Open Folder
              </Button>
            </div>
          )}
        </CardContent>
      </Card>

      {d.loadingFiles ? (
        <Spinner />
      ) : total === 0 ? (
        <Card>
          <CardContent className="py-8 text-center text-muted-foreground">No individual file records for this session</CardContent>
        </Card>
      ) : (
        <Card>
          <CardHeader>
            <CardTitle data-testid="files-title">
              Files ({grouped(shown)}
              {shown !== total && <> of {grouped(total)}</>})
            </CardTitle>
          </CardHeader>
          <CardContent className="flex flex-col gap-3">
            <div className="relative">
              <Search className="absolute top-2.5 left-2.5 size-4 text-muted-foreground" />
              <Input
                className="pl-8"
                placeholder="Search by file name or path..."
                value={d.search}
                onChange={(e) => d.setSearch(e.target.value)}
              />
            </div>
            <div className="flex flex-wrap gap-2" data-testid="file-filters">
              {filterButton("all", `All (${grouped(d.counts.all)})`)}
              {d.counts.failed > 0 && filterButton("failed", `Failed (${grouped(d.counts.failed)})`, <X />)}
              {d.counts.skipped > 0 && filterButton("skipped", `Skipped (${grouped(d.counts.skipped)})`, <SkipForward />)}
              {d.counts.success > 0 && filterButton("success", `Success (${grouped(d.counts.success)})`, <Check />)}
            </div>
            {shown === 0 ? (
              <p className="py-6 text-center text-sm text-muted-foreground" data-testid="no-files">
                {d.search.trim() ? `No files matching "${d.search}"` : `No ${d.statusFilter} files`}
              </p>
            ) : (
              <FileTable
                files={d.visibleFiles}
                copiedRow={d.copiedRow}
                onCopy={d.copyReason}
                onReveal={d.reveal}
                widths={d.widths}
                setWidths={d.setWidths}
              />
            )}
          </CardContent>
        </Card>
      )}
    </div>
  );
}
