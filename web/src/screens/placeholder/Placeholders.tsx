import { useParams } from "react-router";
import type { DownloadTokens } from "@/types";

// Screens whose own modules are not built yet show their name only.
export function ScreenPlaceholder({ title }: { title: string }) {
  return (
    <div className="p-6">
      <h2 className="text-lg font-semibold">{title}</h2>
    </div>
  );
}

export function SessionDetailPlaceholder() {
  const { sessionId } = useParams();
  return <ScreenPlaceholder title={`Session ${sessionId ?? ""}`} />;
}

export function HelpPage() {
  return <div className="p-6">Help Page - Coming Soon</div>;
}

/** The download screen receives the sign-in's event id and download token sets. */
export function DownloadPlaceholder(_props: { eventId: string; downloadTokens: DownloadTokens | null }) {
  return <ScreenPlaceholder title="Download Photos" />;
}
