import {
  AlertCircle,
  CheckCircle2,
  File as FileIcon,
  FileUp,
  FolderOpen,
  Loader2,
  Pause,
  Trash2,
  Upload,
  X,
  XCircle,
} from "lucide-react";
import { useEffect, useState } from "react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { Checkbox } from "@/components/ui/checkbox";
import { cn } from "@/lib/cn";
import { errorText } from "@/lib/native";
import { countOf, noun } from "@/lib/plural";
import { useRevealOnStart } from "@/lib/reveal";
import type { AuthConfig } from "@/types";
import { STAYS_IN_VIEW } from "@/components/RunPanels";
import { largeUploadApi } from "../api/largeUploadApi";
import { useLargeUploadContext } from "../state/LargeUploadProvider";
import { formatBytes, formatSpeed, formatTimeRemaining } from "../state/format";
import { displayOrder, entriesForPicked, type LargeUploadItem } from "../state/queue";

export interface LargeUploadPageProps {
  authConfig?: AuthConfig | null;
}

function Bar({ value, className }: { value: number; className?: string }) {
  const width = Math.min(100, Math.max(0, value));
  return (
    <div className="h-1.5 w-full overflow-hidden rounded-full bg-muted" role="progressbar" aria-valuenow={width}>
      <div className={cn("h-full rounded-full bg-primary transition-[width]", className)} style={{ width: `${width}%` }} />
    </div>
  );
}

function StatusIcon({ status }: { status: string }) {
  switch (status) {
    case "completed":
      return <CheckCircle2 className="size-4 shrink-0 text-green-600" aria-label="Completed" />;
    case "failed":
      return <AlertCircle className="size-4 shrink-0 text-red-600" aria-label="Failed" />;
    case "uploading":
      return <Loader2 className="size-4 shrink-0 animate-spin text-blue-600" aria-label="Uploading" />;
    case "paused":
      return <Pause className="size-4 shrink-0 text-amber-500" aria-label="Paused" />;
    case "cancelled":
      return <XCircle className="size-4 shrink-0 text-gray-400" aria-label="Cancelled" />;
    default:
      return <FileIcon className="size-4 shrink-0 text-gray-400" aria-label="Queued" />;
  }
}

function barValue(item: LargeUploadItem) {
  if (item.status === "completed") return 100;
  if (item.status === "queued" || item.status === "cancelled") return 0;
  return item.progress;
}

function barColour(status: string) {
  if (status === "completed") return "bg-green-500";
  if (status === "failed") return "bg-red-500";
  if (status === "paused") return "bg-amber-500";
  if (status === "uploading") return "";
  return "bg-gray-300";
}

function leftText(item: LargeUploadItem) {
  switch (item.status) {
    case "completed":
      return "Complete";
    case "failed":
      return item.error || "Failed";
    case "queued":
      return "Queued";
    case "cancelled":
      return "Cancelled";
    case "uploading":
    case "paused": {
      const bytes = `${formatBytes(item.bytesUploaded)} / ${formatBytes(item.size)}`;
      return item.partsCompleted > 0 ? `${bytes} · Part ${item.partsCompleted}/${item.totalParts}` : bytes;
    }
    default:
      return "";
  }
}

function RightText({ item }: { item: LargeUploadItem }) {
  if (item.status === "uploading" && item.speed > 0)
    return (
      <span>
        ↑ {formatSpeed(item.speed)} · ~{formatTimeRemaining(item.size - item.bytesUploaded, item.speed)}
      </span>
    );
  if (item.status === "paused") return <span className="text-amber-600">Paused</span>;
  if (item.status === "completed") return <span className="text-green-600">✓</span>;
  return null;
}

function QueueRow({ item, removable, onRemove }: { item: LargeUploadItem; removable: boolean; onRemove: () => void }) {
  return (
    <li className="space-y-1 py-2" data-testid="large-upload-item" data-path={item.path} data-status={item.status}>
      <div className="flex items-center gap-2 text-sm">
        <StatusIcon status={item.status} />
        <span className="min-w-0 flex-1 truncate" title={item.relativePath}>
          {item.name}
        </span>
        <span className="shrink-0 text-xs text-muted-foreground">{formatBytes(item.size)}</span>
        {removable && (
          <Button variant="ghost" size="icon" className="size-6" aria-label={`Remove ${item.name}`} onClick={onRemove}>
            <X />
          </Button>
        )}
      </div>
      <Bar value={barValue(item)} className={barColour(item.status)} />
      <div className="flex justify-between gap-2 text-xs text-muted-foreground">
        <span className={cn("min-w-0 truncate", item.status === "failed" && "text-red-600")} data-testid="item-left">
          {leftText(item)}
        </span>
        <span className="shrink-0" data-testid="item-right">
          <RightText item={item} />
        </span>
      </div>
    </li>
  );
}

export function LargeUploadPage({ authConfig }: LargeUploadPageProps) {
  const upload = useLargeUploadContext();
  const { files, isUploading, totalSize, totalBytesUploaded, completedFiles, failedFiles, averageSpeed } = upload;
  const { loadRecoverableSessions, recoverableSessions } = upload;
  const progressCard = useRevealOnStart(isUploading);
  const [syncWithServer, setSyncWithServer] = useState(false);
  const [scanError, setScanError] = useState<string | null>(null);
  const eventId = authConfig?.eventId;
  const n = files.length;
  const queued = files.filter((f) => f.status === "queued").length;

  useEffect(() => {
    if (eventId) void loadRecoverableSessions(eventId);
  }, [eventId, loadRecoverableSessions]);

  // A folder that cannot be scanned says why; a picker that failed to open adds nothing.
  const selectFolder = async () => {
    let folder: string | null;
    try {
      folder = await largeUploadApi.pickFolder();
    } catch {
      return;
    }
    if (!folder) return;
    setScanError(null);
    try {
      await upload.discoverFiles(folder);
    } catch (error) {
      setScanError(`Failed to discover files: ${errorText(error)}`);
    }
  };

  const selectFiles = async () => {
    try {
      const paths = await largeUploadApi.pickFiles();
      if (paths.length === 0) return;
      const entries = await entriesForPicked(paths, largeUploadApi.discover);
      if (entries.length) upload.addFiles(entries);
    } catch {
      // As for the folder picker.
    }
  };

  const start = () => {
    if (!authConfig) return;
    void upload.startUpload(JSON.stringify(authConfig.config), authConfig.eventId);
  };

  const discard = (sessionId: string) => {
    if (!authConfig) return;
    void upload.discardSession(sessionId, JSON.stringify(authConfig.config));
  };

  const allComplete = n > 0 && completedFiles === n;
  const { failureReason } = upload;
  const showOverall = n > 0 && (isUploading || completedFiles > 0 || failedFiles > 0);
  const overallValue = totalSize > 0 ? (totalBytesUploaded / totalSize) * 100 : 0;

  return (
    <div className="mx-auto max-w-4xl space-y-4 p-4" data-testid="large-upload-page">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h2 className="text-2xl font-semibold">Large File Upload</h2>
          <p className="text-sm text-muted-foreground">
            Upload large files with multipart, resume, and parallel chunk uploads
          </p>
        </div>
        {n > 0 && (
          <Badge variant="secondary" data-testid="queue-badge">
            {countOf(n, "file")} · {formatBytes(totalSize)}
          </Badge>
        )}
      </div>

      {!authConfig && (
        <div className="rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-800" data-testid="login-first">
          Please log in first to configure your R2 upload destination.
        </div>
      )}

      <Card>
        <CardHeader>
          <CardTitle>Select Files or Folder</CardTitle>
          <p className="text-sm text-muted-foreground">
            Supports: MP4, MPEG, WEBM, MOV, ZIP, TAR. Folder selection scans recursively.
          </p>
        </CardHeader>
        <CardContent className="space-y-3">
          <div className="flex flex-wrap gap-2">
            <Button variant="outline" disabled={isUploading} onClick={() => void selectFolder()}>
              <FolderOpen />
              Select Folder
            </Button>
            <Button variant="outline" disabled={isUploading} onClick={() => void selectFiles()}>
              <FileUp />
              Select Files
            </Button>
          </div>
          {scanError && (
            <p className="text-sm text-red-600" role="alert" data-testid="scan-error">
              {scanError}
            </p>
          )}
          {n > 0 && (
            <div className="flex items-center gap-2 text-sm">
              <span className="text-green-700" data-testid="queue-summary">
                ✓ {countOf(n, "file")} ({formatBytes(totalSize)})
              </span>
              {!isUploading && (
                <Button variant="ghost" size="sm" onClick={upload.clearQueue}>
                  <Trash2 />
                  Clear
                </Button>
              )}
            </div>
          )}
        </CardContent>
      </Card>

      {showOverall && (
        <Card data-testid="overall-progress" ref={progressCard}>
          <CardHeader>
            <CardTitle className="flex items-center gap-2">
              Overall Progress
              {isUploading && <Loader2 className="size-4 animate-spin" aria-label="Uploading" />}
            </CardTitle>
          </CardHeader>
          <CardContent className="space-y-2">
            <Bar value={overallValue} />
            <div className="flex justify-between gap-2 text-sm">
              <span data-testid="overall-line">
                {formatBytes(totalBytesUploaded)} / {formatBytes(totalSize)} · {completedFiles}/{n} {noun(n, "file")} done
                {failedFiles > 0 && <span className="text-red-600"> · {failedFiles} failed</span>}
              </span>
              {isUploading && averageSpeed > 0 && (
                <span>
                  ↑ {formatSpeed(averageSpeed)} · ~{formatTimeRemaining(totalSize - totalBytesUploaded, averageSpeed)}
                </span>
              )}
              {!isUploading && allComplete && <span className="text-green-600">✓ All uploads complete</span>}
            </div>
            {failureReason && (
              <p className="break-words text-sm text-red-700" data-testid="overall-failure-reason">
                {failureReason}
              </p>
            )}
          </CardContent>
        </Card>
      )}

      {n > 0 && (
        <Card>
          <CardHeader>
            <CardTitle className="flex items-center justify-between gap-2">
              Upload Queue
              <Badge variant="outline" data-testid="queue-done">
                {completedFiles}/{n} done
                {failedFiles > 0 && <span className="text-red-600"> · {failedFiles} failed</span>}
              </Badge>
            </CardTitle>
          </CardHeader>
          <CardContent>
            <ul className="max-h-96 divide-y overflow-y-auto pr-1" data-testid="large-upload-queue">
              {displayOrder(files).map((item) => (
                <QueueRow
                  key={item.path}
                  item={item}
                  removable={item.status === "queued" && !isUploading}
                  onRemove={() => upload.removeFile(item.path)}
                />
              ))}
            </ul>
          </CardContent>
        </Card>
      )}

      {recoverableSessions.length > 0 && (
        <Card data-testid="recoverable-uploads">
          <CardHeader>
            <CardTitle className="flex items-center justify-between gap-2">
              Recoverable Uploads
              <label className="flex items-center gap-2 text-sm font-normal">
                <Checkbox checked={syncWithServer} onCheckedChange={(c) => setSyncWithServer(c === true)} />
                Sync with Server
              </label>
            </CardTitle>
          </CardHeader>
          <CardContent>
            <ul className="divide-y">
              {recoverableSessions.map((s) => (
                <li key={s.session_id} className="space-y-1 py-2" data-testid="recoverable-session" data-session={s.session_id}>
                  <div className="flex items-center gap-2 text-sm">
                    <span className="min-w-0 flex-1 truncate">{s.file_name}</span>
                    <span className="shrink-0 text-xs text-muted-foreground">{formatBytes(s.file_size)}</span>
                    <Button
                      variant="ghost"
                      size="sm"
                      className="text-red-600 hover:text-red-700"
                      onClick={() => discard(s.session_id)}
                    >
                      Discard
                    </Button>
                  </div>
                  <Bar value={s.progress} />
                  <div className="flex justify-between gap-2 text-xs text-muted-foreground">
                    <span>
                      {s.completed_parts}/{s.total_parts} {noun(s.total_parts, "part")} · {Math.round(s.progress)}%
                    </span>
                    <span>
                      {formatBytes(s.completed_bytes)} / {formatBytes(s.file_size)}
                    </span>
                  </div>
                </li>
              ))}
            </ul>
          </CardContent>
        </Card>
      )}

      {authConfig && (n > 0 || isUploading) && (
        <Card className={STAYS_IN_VIEW} data-testid="large-upload-actions">
          <CardContent className="space-y-2 pt-4">
            <div className="flex flex-wrap gap-2">
              {isUploading ? (
                <>
                  <Button variant="outline" onClick={() => void upload.pauseUpload()}>
                    <Pause />
                    Pause All
                  </Button>
                  <Button variant="destructive" onClick={() => void upload.cancelUpload()}>
                    <XCircle />
                    Cancel All
                  </Button>
                </>
              ) : (
                <Button variant="blue" disabled={queued === 0} onClick={start}>
                  <Upload />
                  Start Upload ({countOf(queued, "file")})
                </Button>
              )}
            </div>
            {completedFiles > 0 && (
              <p className="text-sm text-green-700" data-testid="uploaded-line">
                ✓ {countOf(completedFiles, "file")} uploaded successfully
              </p>
            )}
          </CardContent>
        </Card>
      )}
    </div>
  );
}
