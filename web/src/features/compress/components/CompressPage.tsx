import { FolderOpen, Loader2, Play, RotateCcw } from "lucide-react";
import { FoundCount, SelectedFolder, STAYS_IN_VIEW, TopLine } from "@/components/RunPanels";
import { SkippedFilesPanel } from "@/components/SkippedFilesPanel";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { useRevealOnStart } from "@/lib/reveal";
import { imagesWord, outputInsideInput } from "../state/compressionLogic";
import { useCompressionContext } from "../state/useCompression";
import { CompressionProgressCard } from "./CompressionProgressCard";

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
  const progressCard = useRevealOnStart(compressing);
  const sameFolder = outputInsideInput(selectedInputFolder, selectedOutputFolder);
  const ready = !!selectedInputFolder && !!selectedOutputFolder && inputFiles.length > 0 && !sameFolder;

  return (
    <div className="flex flex-col gap-6 p-6">
      <TopLine
        error={state.error}
        message={state.status !== "idle" ? state.message : undefined}
        warning={state.status === "warning"}
      />
      <div>
        <h2 className="text-2xl font-bold">Image Compression</h2>
        <p className="text-muted-foreground">Compress JPEG images to reduce file size while maintaining quality</p>
      </div>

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
              <SelectedFolder label="Selected Input Folder" path={selectedInputFolder} testId="input-folder">
                <FoundCount count={imagesWord(inputFiles.length)} caption="JPEG files detected" testId="input-count" />
                {skippedFiles.length > 0 && (
                  <SkippedFilesPanel
                    skippedFiles={skippedFiles}
                    totalFilesScanned={totalFilesScanned}
                    validFilesCount={inputFiles.length}
                    variant="inline"
                    folderPath={selectedInputFolder}
                  />
                )}
              </SelectedFolder>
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
              <SelectedFolder label="Selected Output Folder" path={selectedOutputFolder} testId="output-folder">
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
              </SelectedFolder>
            )}
          </CardContent>
        </Card>
      </div>

      {ready && (
        <Card className={STAYS_IN_VIEW} data-testid="compression-actions">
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
        <CompressionProgressCard
          state={state}
          onCancel={() => void handleCancel()}
          onReset={reset}
          cardRef={progressCard}
        />
      )}
    </div>
  );
}
