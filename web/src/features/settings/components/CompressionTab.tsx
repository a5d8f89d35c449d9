import { Badge } from "@/components/ui/badge";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { Checkbox } from "@/components/ui/checkbox";
import { Slider } from "@/components/ui/slider";
import { qualityWord, threadsWord } from "../state/labels";
import { Box, SaveCard, Scale, ThreadingCard, type Screen } from "./SettingsParts";

export function CompressionTab({ s }: { s: Screen }) {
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
        scaleRight={2 * cores}
        // The slider runs to twice the cores; the cores' count is marked where its thumb sits.
        scaleMarks={cores > 1 ? [{ label: cores, at: (cores - 1) / (2 * cores - 1) }] : []}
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
