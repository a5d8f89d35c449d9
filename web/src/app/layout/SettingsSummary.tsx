import { CheckCircle2 } from "lucide-react";
import { Badge } from "@/components/ui/badge";
import { cn } from "@/lib/cn";
import { useSettingsSummary } from "./useSettingsSummary";

const COMPRESSION_COLOURS: Record<string, string> = {
  Conservative: "bg-green-100 text-green-800",
  Balanced: "bg-blue-100 text-blue-800",
  Aggressive: "bg-orange-100 text-orange-800",
  Custom: "bg-purple-100 text-purple-800",
};

const UPLOAD_COLOURS: Record<string, string> = {
  Conservative: "bg-emerald-100 text-emerald-800",
  Balanced: "bg-teal-100 text-teal-800",
  Aggressive: "bg-cyan-100 text-cyan-800",
  Custom: "bg-indigo-100 text-indigo-800",
};

function ModeBadge({ mode, colours }: { mode: string; colours: Record<string, string> }) {
  return (
    <Badge
      variant="plain"
      className={cn("border-transparent px-1.5 py-0 text-[10px]", colours[mode] ?? "bg-gray-100 text-gray-800")}
    >
      {mode}
    </Badge>
  );
}

function Line({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-2">
      <span className="text-sidebar-foreground/70">{label}</span>
      <span className="font-medium">{children}</span>
    </div>
  );
}

export function SettingsSummary() {
  const { settings, isLoading } = useSettingsSummary();

  if (isLoading || !settings) {
    return (
      <div className="flex flex-col gap-2 px-2 py-2" data-testid="settings-summary">
        <p className="text-xs font-medium text-sidebar-foreground/70">Loading Settings...</p>
        {[0, 1, 2].map((i) => (
          <div key={i} className="h-3 animate-pulse rounded bg-muted-foreground/20" />
        ))}
      </div>
    );
  }

  const { compression, upload, system } = settings;
  return (
    <div className="flex flex-col gap-2 px-2 py-2 text-xs" data-testid="settings-summary">
      <p className="font-medium text-sidebar-foreground/70">Current Settings</p>
      <section className="flex flex-col gap-1">
        <p className="flex items-center gap-1 font-semibold">
          <CheckCircle2 className="size-3 text-green-600" />
          Compression
        </p>
        <Line label="Mode:">
          <ModeBadge mode={String(compression.threading_mode)} colours={COMPRESSION_COLOURS} />
        </Line>
        <Line label="Quality:">{compression.jpeg_quality}%</Line>
        <Line label="Threads:">{compression.max_concurrent_compression}</Line>
      </section>
      <hr className="border-t border-sidebar-border" />
      <section className="flex flex-col gap-1">
        <p className="flex items-center gap-1 font-semibold">
          <CheckCircle2 className="size-3 text-green-600" />
          Upload
        </p>
        <Line label="Mode:">
          <ModeBadge mode={String(upload.threading_mode)} colours={UPLOAD_COLOURS} />
        </Line>
        <Line label="Connections:">{upload.max_concurrent_uploads}</Line>
        <Line label="Retries:">{upload.retry_attempts}</Line>
      </section>
      <hr className="border-t border-sidebar-border" />
      <section className="flex flex-col gap-1">
        <p className="font-semibold">System</p>
        <Line label="CPU Cores:">{system.cpu_cores}</Line>
        <Line label="Max Ops:">{system.max_concurrent_operations}</Line>
      </section>
    </div>
  );
}
