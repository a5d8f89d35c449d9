import { FolderOpen, Loader2, Upload, X } from "lucide-react";
import { useState } from "react";
import { FoundCount, ProgressBar, SelectedFolder, TopLine } from "@/components/RunPanels";
import { SkippedFilesPanel } from "@/components/SkippedFilesPanel";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { Checkbox } from "@/components/ui/checkbox";
import { useRevealOnStart } from "@/lib/reveal";
import type { AuthConfig } from "@/types";
import { photosWord } from "../state/uploadLogic";
import { useUploadContext } from "../state/useUpload";

export function UploadPage({ authConfig }: { authConfig?: AuthConfig | null }) {
  const {
    uploadState: state,
    selectedFolder,
    files,
    skippedFiles,
    totalFilesScanned,
    isRunPending,
    handleFolderSelect,
    handleUpload,
    handleCancelUpload,
  } = useUploadContext();
  const [checkDuplicates, setCheckDuplicates] = useState(false);
  const uploading = state.status === "uploading";
  const progressCard = useRevealOnStart(uploading);

  const start = () => {
    if (!authConfig) return;
    void handleUpload({ config: authConfig.config, eventId: authConfig.eventId, checkDuplicates });
  };

  return (
    <div className="flex flex-col gap-6 p-6">
      <TopLine
        error={state.error}
        message={state.message}
        warning={state.status === "warning" || (uploading && state.failed > 0)}
      />
      <div>
        <h2 className="text-2xl font-bold">Upload Photos</h2>
        <p className="text-muted-foreground">Select and upload photos to your event folder</p>
      </div>

      <Card>
        <CardHeader>
          <CardTitle>Select Folder</CardTitle>
          <p className="text-sm text-muted-foreground">Choose a folder containing photos to upload</p>
        </CardHeader>
        <CardContent className="flex flex-col gap-3">
          <Button variant="outline" onClick={() => void handleFolderSelect()} disabled={uploading}>
            <FolderOpen />
            Browse for Folder
          </Button>
          {selectedFolder && (
            <SelectedFolder label="Selected Folder" path={selectedFolder} testId="upload-folder">
              <FoundCount count={photosWord(files.length)} caption="Ready to upload" testId="upload-count" />
              <p className="text-xs text-muted-foreground">Supported formats: JPG, PNG</p>
              {skippedFiles.length > 0 && (
                <SkippedFilesPanel
                  skippedFiles={skippedFiles}
                  totalFilesScanned={totalFilesScanned}
                  validFilesCount={files.length}
                  variant="inline"
                  folderPath={selectedFolder}
                />
              )}
            </SelectedFolder>
          )}
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle>Upload Actions</CardTitle>
          <p className="text-sm text-muted-foreground">Configure and start the upload process</p>
        </CardHeader>
        <CardContent className="flex flex-col gap-3">
          <label className="flex items-center gap-2 text-sm">
            <Checkbox
              id="check-duplicates"
              checked={checkDuplicates}
              onCheckedChange={(checked) => setCheckDuplicates(checked === true)}
              disabled={uploading}
            />
            Check for previously uploaded photos
          </label>
          {checkDuplicates && (
            <p className="rounded-md border border-amber-200 bg-amber-50 p-3 text-xs text-amber-900">
              This will sync all photo metadata from the server before uploading, which slows down the initial start
              time. Use this only if a previous upload was interrupted (crash, internet failure) and you want to skip
              already-uploaded photos.
            </p>
          )}
          <div className="flex gap-2">
            <Button
              variant="blue"
              onClick={start}
              disabled={!selectedFolder || files.length === 0 || uploading || isRunPending}
            >
              {uploading ? (
                <>
                  <Loader2 className="animate-spin" />
                  Uploading...
                </>
              ) : (
                <>
                  <Upload />
                  Start Upload
                </>
              )}
            </Button>
            {uploading && (
              <Button variant="destructive" onClick={() => void handleCancelUpload()}>
                <X />
                Cancel Upload
              </Button>
            )}
          </div>
          {!uploading && state.failureReason && (
            <p className="break-words text-sm text-red-700" data-testid="upload-failure-reason">
              {state.failureReason}
            </p>
          )}
        </CardContent>
      </Card>

      {uploading && (
        <Card data-testid="upload-progress" ref={progressCard}>
          <CardHeader>
            <CardTitle className="flex items-center gap-2">
              <Loader2 className="size-5 animate-spin text-blue-600" />
              Upload Progress
            </CardTitle>
          </CardHeader>
          <CardContent className="flex flex-col gap-2 text-sm">
            <ProgressBar value={state.progress} fill="bg-blue-600" />
            <p>{state.progress}% complete</p>
            {!!state.totalFiles && (
              <p>
                {state.uploaded} uploaded, {state.skipped} skipped,{" "}
                <span className={state.failed > 0 ? "font-medium text-red-600" : undefined} data-testid="upload-failed">
                  {state.failed} failed
                </span>
              </p>
            )}
            {state.currentFile && <p className="truncate text-muted-foreground">Current: {state.currentFile}</p>}
          </CardContent>
        </Card>
      )}
    </div>
  );
}
