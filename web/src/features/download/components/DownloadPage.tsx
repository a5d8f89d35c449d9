import { AlertCircle, CheckCircle2, Download, FolderOpen, Loader2 } from "lucide-react";
import type { ReactNode } from "react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { cn } from "@/lib/cn";
import { errorText } from "@/lib/native";
import { countOf } from "@/lib/plural";
import { useRevealOnStart } from "@/lib/reveal";
import type { DownloadTokens, DownloadTokenSet } from "@/types";
import { pickDownloadFolder, type DownloadType } from "../api/downloadApi";
import { useDownloadContext } from "../state/DownloadProvider";
import { isAvailable } from "../state/format";

function Heading({ title, description }: { title: string; description: string }) {
  return (
    <CardHeader>
      <CardTitle>{title}</CardTitle>
      <p className="text-sm text-muted-foreground">{description}</p>
    </CardHeader>
  );
}

function AvailabilityBadge({ available }: { available: boolean }) {
  return available ? (
    <Badge variant="plain" className="border-transparent bg-green-100 text-green-800">
      Available
    </Badge>
  ) : (
    <Badge variant="plain" className="border-transparent bg-gray-100 text-gray-600">
      Not Available
    </Badge>
  );
}

function MessageBox({
  tone,
  title,
  text,
  detail,
  testId,
}: {
  tone: "red" | "green";
  title: string;
  text: string;
  detail?: string | null;
  testId: string;
}) {
  const red = tone === "red";
  return (
    <div
      data-testid={testId}
      className={cn(
        "flex gap-2 rounded-md border p-3 text-sm",
        red ? "border-red-200 bg-red-50 text-red-800" : "border-green-200 bg-green-50 text-green-800",
      )}
    >
      {red ? <AlertCircle className="size-4 shrink-0" /> : <CheckCircle2 className="size-4 shrink-0" />}
      <div>
        <p className="font-medium">{title}</p>
        <p>{text}</p>
        {detail && (
          <p className="mt-1 break-words text-xs" data-testid={`${testId}-reason`}>
            {detail}
          </p>
        )}
      </div>
    </div>
  );
}

function OptionCard({
  title,
  description,
  available,
  children,
}: {
  title: string;
  description: string;
  available: boolean;
  children: ReactNode;
}) {
  return (
    <div className={cn("flex flex-col gap-3 rounded-lg border p-4", !available && "opacity-50")}>
      <div>
        <p className="font-medium">{title}</p>
        <p className="text-sm text-muted-foreground">{description}</p>
      </div>
      {children}
    </div>
  );
}

/** The download screen: which sets the sign-in handed over, the destination and one download. */
export function DownloadPage({ eventId, downloadTokens }: { eventId: string; downloadTokens: DownloadTokens | null }) {
  const d = useDownloadContext();
  const raw = downloadTokens?.raw_images;
  const processed = downloadTokens?.processed_images;
  const sets: Record<DownloadType, DownloadTokenSet | undefined> = { raw, processed };
  // No second download while one runs, nor while a cancelled one has not yet ended natively.
  const busy = d.isDownloading || d.awaitingAnswer;
  const progressCard = useRevealOnStart(d.isDownloading);

  const chooseFolder = async () => {
    try {
      const path = await pickDownloadFolder();
      if (path) {
        d.setDownloadFolder(path);
        d.clearMessages();
      }
    } catch (e) {
      console.error("Failed to select folder:", errorText(e));
    }
  };

  const press = (type: DownloadType) => {
    if (!d.downloadFolder || !downloadTokens) return;
    const set = sets[type];
    if (set) void d.startDownload(type, set, eventId);
  };

  const downloadButton = (type: DownloadType, label: string) => {
    const own = d.isDownloading && d.downloadType === type;
    return (
      <Button disabled={!isAvailable(sets[type]) || !d.downloadFolder || busy} onClick={() => press(type)}>
        {own ? <Loader2 className="animate-spin" /> : <Download />}
        {own ? "Downloading..." : label}
      </Button>
    );
  };

  return (
    <div className="flex flex-col gap-4 p-6">
      <div>
        <h2 className="flex items-center gap-2 text-2xl font-bold">
          <Download className="size-6" />
          Download Photos
        </h2>
        <p className="text-muted-foreground">
          Download raw or processed images for Event ID: <strong>{eventId}</strong>
        </p>
      </div>

      <Card data-testid="download-availability">
        <Heading title="Download Availability" description="Check which image types are available for download" />
        <CardContent className="flex flex-col gap-3 text-sm">
          <div>
            <div className="flex items-center justify-between" data-testid="availability-raw">
              <span>Raw Images</span>
              <AvailabilityBadge available={isAvailable(raw)} />
            </div>
            {raw && (
              <div className="mt-1 text-xs text-muted-foreground" data-testid="raw-location">
                <p>Bucket: {raw.bucket}</p>
                <p>Paths: {raw.paths.join(", ")}</p>
              </div>
            )}
          </div>
          <div className="flex items-center justify-between" data-testid="availability-processed">
            <span>Processed Images</span>
            <AvailabilityBadge available={isAvailable(processed)} />
          </div>
        </CardContent>
      </Card>

      <Card>
        <Heading title="Destination Folder" description="Select where to save the downloaded images" />
        <CardContent className="flex flex-col gap-2 text-sm">
          <div>
            <Button variant="outline" disabled={d.isDownloading} onClick={() => void chooseFolder()}>
              <FolderOpen />
              Select Folder
            </Button>
          </div>
          {d.downloadFolder && (
            <p data-testid="download-folder">
              <span className="font-medium">Selected:</span> <span className="break-all">{d.downloadFolder}</span>
            </p>
          )}
        </CardContent>
      </Card>

      {d.error && <MessageBox tone="red" title="Error" text={d.error} detail={d.errorReason} testId="download-error" />}
      {d.success && <MessageBox tone="green" title="Success" text={d.success} testId="download-success" />}

      {d.isDownloading && (
        <Card data-testid="download-progress" ref={progressCard}>
          <CardContent className="flex flex-col gap-3 pt-4 text-sm">
            <div className="flex items-center gap-2 font-medium">
              <Loader2 className="size-4 animate-spin" />
              {d.downloadType === "raw" ? "Downloading Raw Images..." : "Downloading Processed Images..."}
            </div>
            <div
              role="progressbar"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={Math.round(d.progress.progress)}
              className="h-2 w-full overflow-hidden rounded-full bg-secondary"
            >
              <div className="h-full bg-primary transition-all" style={{ width: `${d.progress.progress}%` }} />
            </div>
            <div className="flex justify-between text-muted-foreground">
              <span data-testid="download-counts">
                {d.progress.downloaded} of {countOf(d.progress.total, "image")}
              </span>
              <span data-testid="download-percent">{Math.round(d.progress.progress)}%</span>
            </div>
            <div>
              <Button variant="destructive" onClick={() => void d.cancelDownload()}>
                Cancel Download
              </Button>
            </div>
          </CardContent>
        </Card>
      )}

      <Card>
        <Heading title="Download Options" description="Choose which type of images to download" />
        <CardContent className="grid grid-cols-2 gap-4">
          <OptionCard
            title="Raw Images"
            description="Original, unprocessed high-resolution images"
            available={isAvailable(raw)}
          >
            {downloadButton("raw", "Download Raw")}
          </OptionCard>
          <OptionCard
            title="Processed Images"
            description="Compressed and optimized images"
            available={isAvailable(processed)}
          >
            {downloadButton("processed", "Download Processed")}
          </OptionCard>
        </CardContent>
      </Card>
    </div>
  );
}
