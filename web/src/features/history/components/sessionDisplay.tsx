// How a session's type and status look; the history list and the session detail share it.
import { Archive, ArrowUp, CircleCheck, CircleX, Clock, FileUp, Folder, Image, type LucideIcon } from "lucide-react";
import type { BadgeProps } from "@/components/ui/badge";

const TYPE_ICONS: Record<string, LucideIcon> = {
  upload: ArrowUp,
  compression: Archive,
  large_upload: FileUp,
  heic_conversion: Image,
};

export function OperationIcon({ type, className }: { type: string; className?: string }) {
  const Icon = TYPE_ICONS[type] ?? Folder;
  return <Icon className={className ?? "size-5"} aria-hidden />;
}

export function StatusIcon({ status }: { status: string }) {
  if (status === "completed") return <CircleCheck className="size-4 text-green-600" aria-label="completed" />;
  if (status === "failed") return <CircleX className="size-4 text-red-600" aria-label="failed" />;
  if (status === "cancelled") return <CircleX className="size-4 text-amber-500" aria-label="cancelled" />;
  return <Clock className="size-4 text-blue-600" aria-label="running" />;
}

/** The badge of a status on the history list. */
export function listBadgeVariant(status: string): BadgeProps["variant"] {
  if (status === "completed") return "default";
  if (status === "failed") return "destructive";
  if (status === "cancelled") return "secondary";
  return "outline";
}

/** The badge of a status on the session detail: every status but these two is destructive. */
export function detailBadgeVariant(status: string): BadgeProps["variant"] {
  if (status === "completed") return "default";
  if (status === "cancelled") return "secondary";
  return "destructive";
}
