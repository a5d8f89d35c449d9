import type { ReactNode } from "react";
import { FolderOpen, Loader2, Play, RotateCcw, Save, Settings } from "lucide-react";
import { STAYS_IN_VIEW, TopLine } from "@/components/RunPanels";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { Slider } from "@/components/ui/slider";
import { SkippedFilesPanel } from "@/components/SkippedFilesPanel";
import { countOf } from "@/lib/plural";
import { useRevealOnStart } from "@/lib/reveal";
import { useHeicConverterContext } from "../state/useHeicConverter";
import { HeicConversionProgressCard } from "./HeicConversionProgressCard";

/** The format the files are written in: "jpeg" writes JPEG, any other value PNG. */
const formatName = (outputFormat: string) => (outputFormat === "jpeg" ? "JPEG" : "PNG");

function CardHeading({ title, description }: { title: string; description: string }) {
  return (
    <CardHeader>
      <CardTitle>{title}</CardTitle>
      <p className="text-sm text-muted-foreground">{description}</p>
    </CardHeader>
  );
}

/** A chosen folder: its label and path, then what the card adds below. */
function ChosenFolder({ label, path, testId, children }: { label: string; path: string; testId: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-2 text-sm">
      <div className="font-medium">{label}</div>
      <div className="break-all text-muted-foreground" data-testid={testId}>
        {path}
      </div>
      {children}
    </div>
  );
}

export function HeicConverterPage() {
  const h = useHeicConverterContext();
  const { conversionState: state, conversionConfig: config } = h;
  const busy = state.status === "discovering" || state.status === "converting";
  const progressCard = useRevealOnStart(state.status === "converting");
  const quality = Math.round(config.quality * 100);
  const sameFolder = h.selectedOutputFolder !== null && h.selectedOutputFolder === h.selectedInputFolder;
  const ready =
    h.selectedInputFolder !== null &&
    h.selectedOutputFolder !== null &&
    h.filesToConvert.length > 0 &&
    h.selectedInputFolder !== h.selectedOutputFolder;
  const toConvert = h.filesToConvert.length;
  const toSkip = h.filesToSkip.length;

  return (
    <div className="flex flex-col gap-6 p-6">
      <TopLine
        error={state.error}
        message={state.status !== "idle" ? state.message : undefined}
        warning={state.status === "warning"}
        testIds={{ error: "heic-error", message: "heic-message" }}
        testIdOn="text"
      />
      <div>
        <h1 className="text-2xl font-bold">HEIC to JPG Converter</h1>
        <p className="text-muted-foreground">Convert HEIC/HEIF images to JPEG format in your browser</p>
      </div>

      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <Settings className="size-4" />
            Conversion Settings
          </CardTitle>
          <p className="text-sm text-muted-foreground">Adjust quality and parallel processing settings</p>
        </CardHeader>
        <CardContent className="flex flex-col gap-4">
          <div className="flex flex-col gap-2">
            <div className="flex justify-between text-sm">
              <label htmlFor="heic-quality" className="font-medium">
                Output Quality
              </label>
              <span>{quality}%</span>
            </div>
            <Slider
              id="heic-quality"
              min={10}
              max={100}
              step={5}
              value={quality}
              disabled={busy}
              onValueChange={(v) => h.updateConfig({ quality: v / 100 })}
            />
            <p className="text-xs text-muted-foreground">Higher quality means larger file size</p>
          </div>
          <div className="flex flex-col gap-2">
            <div className="flex justify-between text-sm">
              <label htmlFor="heic-parallel" className="font-medium">
                Parallel Conversions
              </label>
              <span>{config.parallel_conversions}</span>
            </div>
            <Slider
              id="heic-parallel"
              min={1}
              max={6}
              step={1}
              value={config.parallel_conversions}
              disabled={busy}
              onValueChange={(v) => h.updateConfig({ parallel_conversions: v })}
            />
            <p className="text-xs text-muted-foreground">Number of files to convert simultaneously</p>
          </div>
          <div>
            <Button disabled={busy} onClick={() => void h.handleSaveSettings(config)}>
              <Save />
              Save Settings
            </Button>
          </div>
        </CardContent>
      </Card>

      <div className="grid gap-6 lg:grid-cols-2">
        <Card>
          <CardHeading title="Input Folder" description="Choose a folder containing HEIC/HEIF images to convert" />
          <CardContent className="flex flex-col gap-3">
            <Button variant="outline" disabled={busy} onClick={() => void h.handleInputFolderSelect()}>
              {state.status === "discovering" ? (
                <>
                  <Loader2 className="animate-spin" />
                  Discovering...
                </>
              ) : (
                <>
                  <FolderOpen />
                  Browse for Input Folder
                </>
              )}
            </Button>
            {h.selectedInputFolder !== null && (
              <ChosenFolder label="Selected Input Folder" path={h.selectedInputFolder} testId="heic-input-folder">
                <div className="flex flex-wrap gap-2">
                  <Badge variant="secondary" data-testid="heic-found-badge">
                    {countOf(h.inputFiles.length, "file")} found
                  </Badge>
                  {toSkip > 0 && (
                    <Badge variant="plain" className="border-amber-300 bg-amber-100 text-amber-800" data-testid="heic-skip-badge">
                      {toSkip} already converted
                    </Badge>
                  )}
                </div>
                <p className="text-xs text-muted-foreground">HEIC/HEIF files detected</p>
                {h.skippedFiles.length > 0 && (
                  <SkippedFilesPanel
                    variant="inline"
                    skippedFiles={h.skippedFiles}
                    totalFilesScanned={h.totalFilesScanned}
                    validFilesCount={h.inputFiles.length}
                    folderPath={h.selectedInputFolder}
                  />
                )}
              </ChosenFolder>
            )}
          </CardContent>
        </Card>

        <Card>
          <CardHeading
            title="Output Folder"
            description="Choose a different folder to save converted JPG images. Must be separate from the input folder."
          />
          <CardContent className="flex flex-col gap-3">
            <Button variant="outline" disabled={busy} onClick={() => void h.handleOutputFolderSelect()}>
              <FolderOpen />
              Browse for Output Folder
            </Button>
            {h.selectedOutputFolder !== null && (
              <ChosenFolder label="Selected Output Folder" path={h.selectedOutputFolder} testId="heic-output-folder">
                {sameFolder && (
                  <p className="text-red-600">
                    Output folder cannot be the same as input folder. Please choose a different folder.
                  </p>
                )}
                {ready && (
                  <div className="flex flex-col gap-1 text-xs text-muted-foreground">
                    <span>Quality: {quality}%</span>
                    <span>Output Format: {formatName(config.output_format)}</span>
                    <span>Parallel Conversions: {config.parallel_conversions}</span>
                    {toConvert < h.inputFiles.length && (
                      <span className="text-amber-700" data-testid="heic-will-convert">
                        Will convert {toConvert} of {countOf(h.inputFiles.length, "file")} (skipping {toSkip} already converted)
                      </span>
                    )}
                  </div>
                )}
              </ChosenFolder>
            )}
          </CardContent>
        </Card>
      </div>

      {ready && (
        <Card className={STAYS_IN_VIEW} data-testid="conversion-actions">
          <CardHeading
            title="Conversion Actions"
            description={`Start the conversion process for ${countOf(toConvert, "image")}${
              toSkip > 0 ? ` (${toSkip} will be skipped)` : ""
            }`}
          />
          <CardContent className="flex gap-2">
            <Button disabled={busy || h.isRunPending} onClick={() => void h.handleConvert()}>
              {state.status === "converting" ? (
                <>
                  <Loader2 className="animate-spin" />
                  Converting...
                </>
              ) : (
                <>
                  <Play />
                  Start Conversion
                </>
              )}
            </Button>
            <Button variant="outline" disabled={busy} onClick={h.reset}>
              <RotateCcw />
              Reset
            </Button>
          </CardContent>
        </Card>
      )}

      {(state.totalFiles > 0 || state.status === "converting") && (
        <HeicConversionProgressCard
          state={state}
          onCancel={h.handleCancel}
          onReset={h.reset}
          cardRef={progressCard}
        />
      )}
    </div>
  );
}
