// The pieces the settings tabs share: the threading card with its presets and slider, the
// scale under a slider, the tinted note box and the save card.
import { RotateCcw, Save, Zap } from "lucide-react";
import type { ReactNode } from "react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { STAYS_IN_VIEW } from "@/components/RunPanels";
import { Slider } from "@/components/ui/slider";
import { cn } from "@/lib/cn";
import type { ThreadingMode } from "@/generated/commands";
import type { ThreadingPresetRecord } from "@/types";
import { modeColours } from "../state/labels";
import type { useSettings } from "../state/useSettings";

export type Screen = ReturnType<typeof useSettings>;

function ModeBadge({ kind, mode }: { kind: "compression" | "upload"; mode: string }) {
  return (
    <Badge variant="plain" className={cn("border-transparent", modeColours(kind, mode))}>
      {mode}
    </Badge>
  );
}

/** A mark under a slider: its text and where it sits, as a fraction of the track. */
export interface ScaleMark {
  label: ReactNode;
  at: number;
}

/** The texts under a slider: its two ends, and marks between them where their values sit. */
export function Scale({ left, right, marks = [] }: { left: ReactNode; right: ReactNode; marks?: ScaleMark[] }) {
  return (
    <div className="relative flex justify-between text-xs text-muted-foreground">
      <span>{left}</span>
      {marks.map((m) => (
        <span
          key={m.at}
          className="absolute -translate-x-1/2"
          style={{ left: `${(m.at * 100).toFixed(2)}%` }}
          data-testid="scale-mark"
        >
          {m.label}
        </span>
      ))}
      <span>{right}</span>
    </div>
  );
}

function Presets({
  presets,
  current,
  unit,
  tint,
  disabled,
  onChoose,
}: {
  presets: ThreadingPresetRecord[];
  current: string;
  unit: string;
  tint: string;
  disabled: boolean;
  onChoose: (mode: ThreadingMode) => void;
}) {
  return (
    <div className="grid grid-cols-2 gap-2" data-testid="preset-cards">
      {presets.map((p) => (
        <button
          key={p.type}
          type="button"
          aria-pressed={p.type === current}
          disabled={disabled}
          className={cn(
            "rounded-lg border p-3 text-left text-sm transition-colors hover:bg-muted/50 disabled:cursor-not-allowed disabled:opacity-50",
            p.type === current && tint,
          )}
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

/**
 * The presets as their cards show them. While the mode is "Custom" its card shows the count the
 * record holds (the slider's), not the count the native side offers for a fresh custom choice.
 */
export function withOwnCount(presets: ThreadingPresetRecord[], mode: string, value: number): ThreadingPresetRecord[] {
  if (mode !== "Custom") return presets;
  return presets.map((p) => (p.type === "Custom" ? { ...p, concurrency: value } : p));
}

export function Box({ tone, children, className }: { tone: string; children: ReactNode; className?: string }) {
  return <div className={cn("rounded-md border p-3 text-sm", tone, className)}>{children}</div>;
}

/** A threading card: the mode with its presets, then the slider for the number of workers. */
export function ThreadingCard(p: {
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
  scaleMarks?: ScaleMark[];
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
        <Presets
          presets={withOwnCount(p.presets, p.mode, p.value)}
          current={p.mode}
          unit={p.unit}
          tint={p.tint}
          disabled={p.s.busy}
          onChoose={p.onChoose}
        />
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
          <Scale left="1" right={p.scaleRight} marks={p.scaleMarks} />
          <p className="text-xs text-muted-foreground">{p.hint}</p>
          {p.note}
        </div>
      </CardContent>
    </Card>
  );
}

export function SaveCard({ s }: { s: Screen }) {
  return (
    <Card className={STAYS_IN_VIEW} data-testid="settings-save">
      <CardContent className="flex gap-2 pt-4">
        <Button disabled={!s.changed || s.busy || !s.loaded} onClick={() => void s.save()}>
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
