import { Clock, Cpu, Database, FolderOpen, Info, Trash2 } from "lucide-react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { Slider } from "@/components/ui/slider";
import { deployment } from "@/lib/deployment";
import { countOf } from "@/lib/plural";
import { retentionWord } from "../state/labels";
import { Box, Scale, type Screen } from "./SettingsParts";

export function SystemTab({ s }: { s: Screen }) {
  const { app, compression: c } = s;
  const days = app.cleanup_retention_days;
  const site = deployment.websiteUrl;
  return (
    <>
      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <Cpu className="size-4" />
            System Information
          </CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col gap-3">
          <div className="grid grid-cols-2 gap-4">
            <div>
              <p className="text-sm text-muted-foreground">CPU Cores</p>
              <p className="text-3xl font-bold" data-testid="cpu-cores">
                {app.cpu_cores}
              </p>
            </div>
            <div>
              <p className="text-sm text-muted-foreground">Recommended Max Operations</p>
              <p className="text-3xl font-bold">{app.max_concurrent_operations}</p>
            </div>
          </div>
          <Box tone="border-green-200 bg-green-50 text-green-900">
            <p className="font-medium">Compression Performance</p>
            <p>
              Your system can handle {c.max_concurrent_compression} concurrent compression operations with the current
              &quot;{c.threading_mode}&quot; threading mode.
            </p>
          </Box>
          <Box tone="border-blue-200 bg-blue-50 text-blue-900">
            <p className="font-medium">Performance Tips</p>
            <p>• Use &quot;Balanced&quot; for best quality/speed ratio</p>
            <p>• &quot;Maximum&quot; compression saves more space</p>
            <p>• Lower thread counts reduce system load</p>
          </Box>
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <Database className="size-4" />
            Database Management
            <Badge variant="outline">Local Storage</Badge>
          </CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col gap-3">
          <Box tone="border-blue-200 bg-blue-50 text-blue-900" className="flex flex-col gap-2">
            <div className="flex items-center gap-2 font-medium">
              <Clock className="size-4" />
              Data Retention Period
              <Badge variant="plain" className="bg-blue-100 text-blue-800" data-testid="retention-badge">
                {countOf(days, "day")}
              </Badge>
            </div>
            <p>
              Records older than this period are automatically deleted when you log in. This helps keep the database
              lean without losing recent work history.
            </p>
            <div className="flex justify-between">
              <label htmlFor="retention" className="font-medium">
                Retention: {countOf(days, "day")}
              </label>
              <span>{retentionWord(days)}</span>
            </div>
            <Slider
              id="retention"
              min={7}
              max={365}
              step={1}
              disabled={s.busy}
              value={days}
              onValueChange={(v) => s.editApp("cleanup_retention_days", v)}
            />
            <Scale left="7 days" right="365 days" />
          </Box>
          <Box tone="border-purple-200 bg-purple-50 text-purple-900" className="flex flex-col gap-3">
            <p className="font-medium">Local Metadata Database</p>
            <p>
              The application maintains a local SQLite database to track file metadata, upload history, and compression
              records. This helps prevent duplicate uploads and enables efficient file management.
            </p>
            <div className="grid grid-cols-2 gap-4">
              <div className="flex flex-col gap-2">
                <p className="font-medium">Database Operations</p>
                <Button
                  variant="outline"
                  size="sm"
                  disabled={s.databaseBusy || s.busy}
                  onClick={() => void s.openDatabaseFolder()}
                >
                  <FolderOpen />
                  Open Database Folder
                </Button>
                <Button
                  variant="destructive"
                  size="sm"
                  disabled={s.databaseBusy || s.busy}
                  onClick={() => void s.resetDatabase()}
                >
                  <Trash2 />
                  Reset Database
                </Button>
              </div>
              <div>
                <p className="font-medium">What This Manages</p>
                <p>• Upload metadata and file tracking</p>
                <p>• Compression operation history</p>
                <p>• Duplicate detection records</p>
                <p>• EXIF metadata cache</p>
                <p>• Download synchronization data</p>
              </div>
            </div>
          </Box>
          <Box tone="border-amber-200 bg-amber-50 text-amber-900">
            <strong>Warning:</strong> Resetting the database will permanently delete all local metadata. You may need to
            re-sync with cloud storage after reset.
          </Box>
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <Info className="size-4" />
            Legal
          </CardTitle>
        </CardHeader>
        <CardContent className="text-sm">
          Review our{" "}
          <a className="text-blue-600 underline" href={`${site}/privacy/`} target="_blank" rel="noreferrer">
            Privacy Policy
          </a>{" "}
          and{" "}
          <a className="text-blue-600 underline" href={`${site}/terms-and-conditions/`} target="_blank" rel="noreferrer">
            Terms of Service
          </a>
          .
        </CardContent>
      </Card>
    </>
  );
}
