import { AlertTriangle, ChevronDown, ChevronUp, Download, FileX, Loader2 } from "lucide-react";
import { useState } from "react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import { Dialog, DialogContent, DialogDescription, DialogTitle, DialogTrigger } from "@/components/ui/dialog";
import { exportSkippedFiles, SAVE_CANCELLED } from "@/lib/csv";
import { errorText, message } from "@/lib/native";
import type { SkippedFileInfo } from "@/generated/commands";

export interface SkippedFilesPanelProps {
  skippedFiles: SkippedFileInfo[];
  totalFilesScanned: number;
  validFilesCount: number;
  variant?: "inline" | "dialog";
  folderPath?: string;
}

const files = (n: number) => `${n} ${n === 1 ? "file" : "files"}`;

/** Groups by reason: groups in the order each reason first occurs, files in list order. */
export function groupByReason(list: SkippedFileInfo[]): { reason: string; files: SkippedFileInfo[] }[] {
  const groups = new Map<string, SkippedFileInfo[]>();
  for (const file of list) {
    const group = groups.get(file.reason);
    if (group) group.push(file);
    else groups.set(file.reason, [file]);
  }
  return [...groups].map(([reason, members]) => ({ reason, files: members }));
}

export function SkippedFilesPanel({
  skippedFiles,
  totalFilesScanned,
  validFilesCount,
  variant = "inline",
  folderPath,
}: SkippedFilesPanelProps) {
  const [open, setOpen] = useState(false);
  const [exporting, setExporting] = useState(false);

  if (skippedFiles.length === 0) return null;
  const n = skippedFiles.length;
  const percent = totalFilesScanned ? Math.round((n / totalFilesScanned) * 100) : 0;

  const exportCsv = async () => {
    setExporting(true);
    try {
      const result = await exportSkippedFiles(skippedFiles, { totalFilesScanned, validFilesCount, folderPath });
      if (result.success) {
        await message("CSV file exported successfully!", { title: "Export Successful", kind: "info" });
      } else if (result.error !== SAVE_CANCELLED) {
        await message(`Failed to export CSV: ${result.error}`, { title: "Export Failed", kind: "error" });
      }
    } catch (error) {
      console.error("Export error:", errorText(error));
      await message(`Failed to export CSV: ${errorText(error)}`, { title: "Export Failed", kind: "error" }).catch(
        () => {},
      );
    } finally {
      setExporting(false);
    }
  };

  const content = (
    <div className="flex flex-col gap-3" data-testid="skipped-files-content">
      <div className="flex items-start gap-3 rounded-md border border-amber-200 bg-amber-50 p-3 text-amber-900">
        <AlertTriangle className="mt-0.5 size-4 shrink-0 text-amber-600" />
        <div className="min-w-0 flex-1">
          <p className="text-sm font-medium">{files(n)} skipped</p>
          <p className="text-xs">
            Found {totalFilesScanned} total files, processing {validFilesCount} supported files
          </p>
        </div>
        <Badge variant="secondary">{percent}% skipped</Badge>
        <Button variant="ghost" size="icon" title="Export to CSV" onClick={exportCsv} disabled={exporting}>
          {exporting ? <Loader2 className="animate-spin" /> : <Download />}
        </Button>
      </div>
      {groupByReason(skippedFiles).map((group) => (
        <Card key={group.reason} className="p-3" data-testid="skipped-group">
          <div className="mb-2 flex items-center gap-2">
            <FileX className="size-4 shrink-0 text-muted-foreground" />
            <div className="min-w-0 flex-1">
              <p className="truncate text-sm font-medium" title={group.reason}>
                {group.reason}
              </p>
              <p className="text-xs text-muted-foreground">{files(group.files.length)}</p>
            </div>
            <Badge variant="outline">{group.files.length}</Badge>
          </div>
          <ul className="h-[120px] overflow-y-auto">
            {group.files.map((file, i) => (
              <li key={`${file.relative_path}/${file.file_name}/${i}`} className="border-b py-1 last:border-b-0">
                <p className="truncate text-sm" title={file.file_name}>
                  {file.file_name}
                </p>
                <p className="truncate text-[10px] text-muted-foreground" title={file.relative_path}>
                  {file.relative_path}
                </p>
              </li>
            ))}
          </ul>
        </Card>
      ))}
    </div>
  );

  const trigger = (
    <span className="flex flex-1 items-center gap-2">
      <AlertTriangle className="text-amber-600" />
      {files(n)} skipped
    </span>
  );

  if (variant === "dialog") {
    return (
      <Dialog>
        <DialogTrigger asChild>
          <Button variant="outline" className="w-full justify-start">
            {trigger}
          </Button>
        </DialogTrigger>
        <DialogContent className="max-h-[80vh]">
          <DialogTitle>Skipped Files Report</DialogTitle>
          <DialogDescription>Files that were not processed and the reasons why</DialogDescription>
          <div className="max-h-[60vh] overflow-y-auto">{content}</div>
        </DialogContent>
      </Dialog>
    );
  }

  return (
    <div className="flex flex-col gap-2">
      <Button variant="outline" className="w-full" onClick={() => setOpen((o) => !o)} aria-expanded={open}>
        {trigger}
        {open ? <ChevronUp /> : <ChevronDown />}
      </Button>
      {open && <div className="animate-slide-down">{content}</div>}
    </div>
  );
}
