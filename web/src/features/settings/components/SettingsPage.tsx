import {
  AlertTriangle,
  Clock,
  Cpu,
  Database,
  FolderOpen,
  Info,
  RefreshCw,
  RotateCcw,
  Save,
  Settings,
  Trash2,
  Zap,
} from "lucide-react";
import { useState, type ReactNode } from "react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { Checkbox } from "@/components/ui/checkbox";
import { Slider } from "@/components/ui/slider";
import { TabsList } from "@/components/ui/tabs";
import { cn } from "@/lib/cn";
import { deployment } from "@/lib/deployment";
import { connectionsWord, modeColours, qualityWord, retentionWord, threadsWord } from "../state/labels";
import { useSettings } from "../state/useSettings";
import type { ThreadingMode } from "@/generated/commands";
import type { ThreadingPresetRecord } from "@/types";
import type { SettingsService } from "../types";

type Tab = "compression" | "upload" | "system";
const TABS: Array<{ value: Tab; label: string }> = [
  { value: "compression", label: "Compression Settings" },
  { value: "upload", label: "Upload Settings" },
  { value: "system", label: "System Information" },
];

type Screen = ReturnType<typeof useSettings>;

function ModeBadge({ kind, mode }: { kind: "compression" | "upload"; mode: string }) {
  return (
    <Badge variant="plain" className={cn("border-transparent", modeColours(kind, mode))}>
      {mode}
    </Badge>
  );
}

function Scale({ left, right }: { left: ReactNode; right: ReactNode }) {
  return (
    <div className="flex justify-between text-xs text-muted-foreground">
      <span>{left}</span>
      <span>{right}</span>
    </div>
  );
}

function Presets({
  presets,
  current,
  unit,
  tint,
  onChoose,
}: {
  presets: ThreadingPresetRecord[];
  current: string;
  unit: string;
  tint: string;
  onChoose: (mode: ThreadingMode) => void;
}) {
  return (
    <div className="grid grid-cols-2 gap-2" data-testid="preset-cards">
      {presets.map((p) => (
        <button
          key={p.type}
          type="button"
          aria-pressed={p.type === current}
          className={cn("rounded-lg border p-3 text-left text-sm transition-colors hover:bg-muted/50", p.type === current && tint)}
          onClick={() => onChoose(p.type)}
        >
          <div className="font-bold">{p.type}</div>
          <div className="text-xs text-muted-foreground">{p.description}</div>
          <div className="mt-1 text-xs">
            {unit}: {p.concurrency}
          </div>
        </button>
      ))}
    </div>
  );
}

function Box({ tone, children, className }: { tone: string; children: ReactNode; className?: string }) {
  return <div className={cn("rounded-md border p-3 text-sm", tone, className)}>{children}</div>;
}

/** A threading card: the mode with its presets, then the slider for the number of workers. */
function ThreadingCard(p: {
  s: Screen;
  kind: "compression" | "upload";
  title: string;
  iconClass: string;
  mode: string;
  presets: ThreadingPresetRecord[];
  unit: string;
  tint: string;
  onChoose: (mode: ThreadingMode) => void;
  heading: string;
  subheading: string;
  badge: string;
  sliderId: string;
  sliderLabel: string;
  value: number;
  valueWord: string;
  max: number;
  scaleRight: ReactNode;
  onChange: (value: number) => void;
  hint: string;
  note: ReactNode;
}) {
  return (
    <Card>
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <Zap className={p.iconClass} />
          {p.title}
          <ModeBadge kind={p.kind} mode={p.mode} />
        </CardTitle>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">
        <Presets presets={p.presets} current={p.mode} unit={p.unit} tint={p.tint} onChoose={p.onChoose} />
        <div className="flex items-start justify-between gap-2">
          <div>
            <p className="font-medium">{p.heading}</p>
            <p className="text-sm text-muted-foreground">{p.subheading}</p>
          </div>
          <Badge variant="outline">{p.badge}</Badge>
        </div>
        <div className="flex flex-col gap-2">
          <div className="flex justify-between text-sm">
            <label htmlFor={p.sliderId} className="font-medium">
              {p.sliderLabel}: {p.value}
            </label>
            <span className="text-muted-foreground">{p.valueWord}</span>
          </div>
          <Slider
            id={p.sliderId}
            min={1}
            max={p.max}
            step={1}
            disabled={p.s.busy}
            value={p.value}
            onValueChange={p.onChange}
          />
          <Scale left="1" right={p.scaleRight} />
          <p className="text-xs text-muted-foreground">{p.hint}</p>
          {p.note}
        </div>
      </CardContent>
    </Card>
  );
}

function SaveCard({ s }: { s: Screen }) {
  return (
    <Card>
      <CardContent className="flex gap-2 pt-4">
        <Button disabled={!s.changed || s.busy} onClick={() => void s.save()}>
          <Save />
          {s.busy ? "Saving..." : "Save Settings"}
        </Button>
        <Button variant="secondary" disabled={s.busy} onClick={() => void s.resetToSaved()}>
          <RotateCcw />
          Reset to Saved
        </Button>
      </CardContent>
    </Card>
  );
}

function CompressionTab({ s }: { s: Screen }) {
  const { compression: c, app } = s;
  const cores = app.cpu_cores;
  const notCustom = c.threading_mode !== "Custom";
  return (
    <>
      <ThreadingCard
        s={s}
        kind="compression"
        title="Threading Mode"
        iconClass="size-4"
        mode={String(c.threading_mode)}
        presets={s.compressionPresets}
        unit="Threads"
        tint="border-blue-500 bg-blue-50"
        onChoose={(m) => void s.chooseCompressionPreset(m)}
        heading="Concurrent Processing"
        subheading="Adjust parallel compression threads"
        badge={`${cores} CPU cores detected`}
        sliderId="threads"
        sliderLabel="Threads"
        value={c.max_concurrent_compression}
        valueWord={threadsWord(c.max_concurrent_compression, cores)}
        max={2 * cores}
        scaleRight={cores}
        onChange={(v) => s.editCompression("max_concurrent_compression", v)}
        hint="Higher thread counts improve compression speed but may impact system performance."
        note={
          <Box tone="border-blue-200 bg-blue-50 text-blue-900">
            <strong>Note:</strong> Compression types provide optimized defaults, but you can fine-tune the thread
            count above. System has {cores} CPU cores available for processing.
          </Box>
        }
      />

      <Card>
        <CardHeader>
          <CardTitle>Detailed Settings</CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col gap-3">
          <div>
            <p className="font-medium">Quality Settings</p>
            <p className="text-sm text-muted-foreground">Control the compression quality and output format</p>
          </div>
          <div className="flex items-center justify-between gap-2 text-sm">
            <label htmlFor="quality" className="font-medium">
              JPEG Quality: {c.jpeg_quality}%
            </label>
            <span className="flex items-center gap-2">
              {notCustom && (
                <Badge variant="plain" className="bg-gray-100 text-gray-700">
                  Preset: {c.threading_mode}
                </Badge>
              )}
              <span className="text-muted-foreground">{qualityWord(c.jpeg_quality)}</span>
            </span>
          </div>
          <Slider
            id="quality"
            min={1}
            max={100}
            step={1}
            disabled={s.busy}
            value={c.jpeg_quality}
            onValueChange={(v) => s.editCompression("jpeg_quality", v)}
          />
          <Scale left="1% (Smallest files)" right="100% (Best quality)" />
          <p className="text-xs text-muted-foreground">
            Lower values create smaller files but reduce image quality. Recommended: 70-90 for most photos.
            {notCustom && <span className="text-blue-600"> Quality is independent of threading mode.</span>}
          </p>
          <label className="flex items-center gap-2 text-sm">
            <Checkbox
              id="keep-metadata"
              checked={c.keep_metadata}
              disabled={s.busy}
              onCheckedChange={(v) => s.editCompression("keep_metadata", v === true)}
            />
            Keep original metadata (EXIF, GPS, etc.)
          </label>
          <label className="flex items-center gap-2 text-sm">
            <Checkbox
              id="progressive"
              checked={c.progressive}
              disabled={s.busy}
              onCheckedChange={(v) => s.editCompression("progressive", v === true)}
            />
            Progressive JPEG encoding
          </label>
        </CardContent>
      </Card>
      <SaveCard s={s} />
    </>
  );
}

function UploadTab({ s }: { s: Screen }) {
  const u = s.upload;
  return (
    <>
      <ThreadingCard
        s={s}
        kind="upload"
        title="Upload Threading Mode"
        iconClass="size-4 text-green-600"
        mode={String(u.threading_mode)}
        presets={s.uploadPresets}
        unit="Connections"
        tint="border-green-500 bg-green-50"
        onChoose={(m) => void s.chooseUploadPreset(m)}
        heading="Concurrent Upload Connections"
        subheading="Network-optimized concurrent upload connections"
        badge="Network-based optimization"
        sliderId="connections"
        sliderLabel="Connections"
        value={u.max_concurrent_uploads}
        valueWord={connectionsWord(u.max_concurrent_uploads)}
        max={128}
        scaleRight="128"
        onChange={(v) => s.editUpload("max_concurrent_uploads", v)}
        hint="Higher connection counts improve upload speed but may saturate network bandwidth. Optimal values depend on your network capacity, not CPU cores."
        note={
          <Box tone="border-green-200 bg-green-50 text-green-900">
            <strong>Network-Based Optimization:</strong> Upload concurrency is optimized for network performance, not
            CPU cores. Research shows 8-64 connections work best depending on bandwidth and file sizes.
          </Box>
        }
      />

      <Card>
        <CardHeader>
          <CardTitle>Upload Configuration</CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col gap-3">
          <div>
            <p className="font-medium">Retry Configuration</p>
            <p className="text-sm text-muted-foreground">Configure retry behavior for failed uploads</p>
          </div>
          <div className="grid grid-cols-2 gap-4">
            <div className="flex flex-col gap-2">
              <label htmlFor="retries" className="text-sm font-medium">
                Retry Attempts: {u.retry_attempts}
              </label>
              <Slider
                id="retries"
                min={0}
                max={10}
                step={1}
                disabled={s.busy}
                value={u.retry_attempts}
                onValueChange={(v) => s.editUpload("retry_attempts", v)}
              />
              <Scale left="0" right="10" />
            </div>
            <div className="flex flex-col gap-2">
              <label htmlFor="retry-delay" className="text-sm font-medium">
                Retry Delay: {u.retry_delay_ms}ms
              </label>
              <Slider
                id="retry-delay"
                min={100}
                max={5000}
                step={100}
                disabled={s.busy}
                value={u.retry_delay_ms}
                onValueChange={(v) => s.editUpload("retry_delay_ms", v)}
              />
              <Scale left="100ms" right="5000ms" />
            </div>
          </div>
          <Box tone="border-green-200 bg-green-50 text-green-900">
            <p className="font-medium">Upload Performance</p>
            <p>
              Your system is configured for {u.max_concurrent_uploads} concurrent upload connections using &quot;
              {u.threading_mode}&quot; mode with {u.retry_attempts} retry attempts.
            </p>
          </Box>
          <Box tone="border-blue-200 bg-blue-50 text-blue-900">
            <p className="font-medium">Network Optimization Tips</p>
            <p>• Conservative (8): Best for shared/limited bandwidth</p>
            <p>• Balanced (16): Good for most home/office connections</p>
            <p>• Aggressive (64): Ideal for high-bandwidth dedicated connections</p>
            <p>• Optimal values depend on your network, not CPU cores</p>
          </Box>
        </CardContent>
      </Card>
      <SaveCard s={s} />
    </>
  );
}

function SystemTab({ s }: { s: Screen }) {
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
                {days} days
              </Badge>
            </div>
            <p>
              Records older than this period are automatically deleted when you log in. This helps keep the database
              lean without losing recent work history.
            </p>
            <div className="flex justify-between">
              <label htmlFor="retention" className="font-medium">
                Retention: {days} days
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

export interface SettingsPageProps {
  /** The page's service object; its settings methods load and save every record shown here. */
  service: SettingsService;
}

export function SettingsPage({ service }: SettingsPageProps) {
  const s = useSettings(service);
  const [tab, setTab] = useState<Tab>("compression");

  return (
    <div className="flex flex-col gap-4 p-6">
      <div>
        <h2 className="flex items-center gap-2 text-2xl font-bold">
          <Settings className="size-6" />
          Settings
        </h2>
        <p className="text-sm text-muted-foreground">Configure your application preferences and compression settings</p>
      </div>

      {s.message && (
        <div className="flex items-center gap-2 rounded-md border border-green-200 bg-green-50 p-3 text-sm text-green-800" data-testid="settings-message">
          <Info className="size-4" />
          {s.message}
        </div>
      )}
      {s.error && (
        <div className="flex items-center gap-2 rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-800" data-testid="settings-error">
          <Info className="size-4" />
          {s.error}
        </div>
      )}

      <Card className="border-orange-200 bg-orange-50">
        <CardHeader>
          <CardTitle className="flex items-center gap-2 text-orange-800">
            <AlertTriangle className="size-4" />
            Emergency Reset
          </CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col items-start gap-3 text-sm text-orange-900">
          <p>
            If you&apos;re experiencing settings errors or compatibility issues, use this button to reset all settings to
            defaults. This will clear any stored configuration and reload fresh defaults.
          </p>
          <Button variant="destructive" size="sm" disabled={s.busy} onClick={() => void s.resetAll()}>
            <RefreshCw />
            Reset All Settings to Defaults
          </Button>
        </CardContent>
      </Card>

      <TabsList tabs={TABS} value={tab} onChange={setTab} />
      {tab === "compression" && <CompressionTab s={s} />}
      {tab === "upload" && <UploadTab s={s} />}
      {tab === "system" && <SystemTab s={s} />}
    </div>
  );
}
