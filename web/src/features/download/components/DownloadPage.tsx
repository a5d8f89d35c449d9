import { ScreenPlaceholder } from "@/components/ScreenPlaceholder";
import type { DownloadTokens } from "@/types";

/** The download screen receives the sign-in's event id and download token sets. */
export function DownloadPage(_props: { eventId: string; downloadTokens: DownloadTokens | null }) {
  return <ScreenPlaceholder title="Download Photos" />;
}
