import { AlertCircle, CheckCircle2, FolderOpen, Loader2, Play, RotateCcw } from "lucide-react";
import { SkippedFilesPanel } from "@/components/SkippedFilesPanel";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { imagesWord, outputInsideInput } from "../state/compressionLogic";
import { useCompressionContext } from "../state/useCompression";
import { CompressionProgressCard } from "./CompressionProgressCard";

export function TopLine({ error, message }: { error?: string; message?: string }) {
  if (error)
    return (
      <div className="flex items-center gap-2 rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-800" data-testid="top-error">
        <AlertCircle className="size-4 shrink-0" />
        <span>{error}</span>
      </div>
    );
  if (message)
    return (
      <div className="flex items-center gap-2 rounded-md border border-green-200 bg-green-50 p-3 text-sm text-green-800" data-testid="top-message">
        <CheckCircle2 className="size-4 shrink-0" />
        <span>{message}</span>
      </div>
    );
  return null;
}

export function CompressPage() {
  const {
    compressionState: state,
    compressionConfig: config,
    selectedInputFolder,
    selectedOutputFolder,
    inputFiles,
    skippedFiles,
    totalFilesScanned,
    isRunPending,
    handleInputFolderSelect,
    handleOutputFolderSelect,
    handleCompress,
    handleCancel,
    reset,
  } = useCompressionContext();
  const compressing = state.status === "compressing";
  const sameFolder = outputInsideInput(selectedInputFolder, selectedOutputFolder);
  const ready = !!selectedInputFolder && !!selectedOutputFolder && inputFiles.length > 0 && !sameFolder;

  return (
    <div className="flex flex-col gap-6 p-6">
      <div>
        <h2 className="text-2xl font-bold">Image Compression</h2>
        <p className="text-muted-foreground">Compress JPEG images to reduce file size while maintaining quality</p>
      </div>

      <TopLine error={state.error} message={state.status !== "idle" ? state.message : undefined} />

      <div className="grid grid-cols-1 gap-6 lg:grid-cols-2">
        <Card>
          <CardHeader>
            <CardTitle>Input Folder</CardTitle>
            <p className="text-sm text-muted-foreground">Choose a folder containing JPEG images to compress</p>
          </CardHeader>
          <CardContent className="flex flex-col gap-3">
            <Button variant="outline" onClick={() => void handleInputFolderSelect()} disabled={compressing}>
              <FolderOpen />
              Browse for Input Folder
            </Button>
            {selectedInputFolder && (
              <div className="flex flex-col gap-2" data-testid="input-folder">
                <p className="text-sm font-medium">Selected Input Folder</p>
                <p className="break-all rounded bg-muted p-2 font-mono text-xs">{selectedInputFolder}</p>
                <div className="flex items-center gap-2">
                  <Badge variant="secondary" data-testid="input-count">
                    {imagesWord(inputFiles.length)}
                  </Badge>
                  <span className="text-xs text-muted-foreground">JPEG files detected</span>
                </div>
                {skippedFiles.length > 0 && (
                  <SkippedFilesPanel
                    skippedFiles={skippedFiles}
                    totalFilesScanned={totalFilesScanned}
                    validFilesCount={inputFiles.length}
                    variant="inline"
                    folderPath={selectedInputFolder}
                  />
                )}
              </div>
            )}
          </CardContent>
        </Card>

        <Card>
          <CardHeader>
            <CardTitle>Output Folder</CardTitle>
            <p className="text-sm text-muted-foreground">
              Choose a different folder to save compressed images. Must be separate from the input folder.
            </p>
          </CardHeader>
          <CardContent className="flex flex-col gap-3">
            <Button variant="outline" onClick={() => void handleOutputFolderSelect()} disabled={compressing}>
              <FolderOpen />
              Browse for Output Folder
            </Button>
            {selectedOutputFolder && (
              <div className="flex flex-col gap-2" data-testid="output-folder">
                <p className="text-sm font-medium">Selected Output Folder</p>
                <p className="break-all rounded bg-muted p-2 font-mono text-xs">{selectedOutputFolder}</p>
                {sameFolder && (
                  <p className="text-sm text-red-600" data-testid="same-folder-note">
                    Output folder cannot be the same as input folder. Please choose a different folder.
                  </p>
                )}
                {ready && (
                  <div className="flex flex-col text-xs text-muted-foreground">
                    <span>Quality: {config.jpeg_quality}%</span>
                    <span>Metadata: {config.keep_metadata ? "Preserved" : "Removed"}</span>
                    <span>Progressive: {config.progressive ? "Yes" : "No"}</span>
                  </div>
                )}
              </div>
            )}
          </CardContent>
        </Card>
      </div>

      {ready && (
        <Card>
          <CardHeader>
            <CardTitle>Compression Actions</CardTitle>
            <p className="text-sm text-muted-foreground">
              Start the compression process for {imagesWord(inputFiles.length)}
            </p>
          </CardHeader>
          <CardContent className="flex gap-2">
            <Button variant="blue" onClick={() => void handleCompress()} disabled={compressing || isRunPending}>
              {compressing ? (
                <>
                  <Loader2 className="animate-spin" />
                  Compressing...
                </>
              ) : (
                <>
                  <Play />
                  Start Compression
                </>
              )}
            </Button>
            <Button variant="outline" onClick={reset} disabled={compressing}>
              <RotateCcw />
              Reset
            </Button>
          </CardContent>
        </Card>
      )}

      {(state.totalFiles > 0 || compressing) && (
        <CompressionProgressCard state={state} onCancel={() => void handleCancel()} onReset={reset} />
      )}
    </div>
  );
}
