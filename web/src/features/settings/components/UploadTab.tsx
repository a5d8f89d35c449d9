import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { Slider } from "@/components/ui/slider";
import { connectionsWord } from "../state/labels";
import { Box, SaveCard, Scale, ThreadingCard, type Screen } from "./SettingsParts";

export function UploadTab({ s }: { s: Screen }) {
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
