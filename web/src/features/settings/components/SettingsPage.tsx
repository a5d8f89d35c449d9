// The settings screen: its heading, the top lines, the emergency reset and the three tabs, each
// drawn by its own file.
import { AlertTriangle, Info, RefreshCw, Settings } from "lucide-react";
import { useState } from "react";
import { TransientOverlay } from "@/components/RunPanels";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { TabsList } from "@/components/ui/tabs";
import { useSettings } from "../state/useSettings";
import type { SettingsService } from "../types";
import { CompressionTab } from "./CompressionTab";
import { SystemTab } from "./SystemTab";
import { UploadTab } from "./UploadTab";

type Tab = "compression" | "upload" | "system";
const TABS: Array<{ value: Tab; label: string }> = [
  { value: "compression", label: "Compression Settings" },
  { value: "upload", label: "Upload Settings" },
  { value: "system", label: "System Information" },
];

export interface SettingsPageProps {
  /** The page's service object; its settings methods load and save every record shown here. */
  service: SettingsService;
}

export function SettingsPage({ service }: SettingsPageProps) {
  const s = useSettings(service);
  const [tab, setTab] = useState<Tab>("compression");

  return (
    <div className="flex flex-col gap-4 p-6">
      <TransientOverlay cancelGap="-mb-4">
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
      </TransientOverlay>
      <div>
        <h2 className="flex items-center gap-2 text-2xl font-bold">
          <Settings className="size-6" />
          Settings
        </h2>
        <p className="text-sm text-muted-foreground">Configure your application preferences and compression settings</p>
      </div>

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
