import { useParams } from "react-router";
import { ScreenPlaceholder } from "@/components/ScreenPlaceholder";

export function SessionDetailPage() {
  const { sessionId } = useParams();
  return <ScreenPlaceholder title={`Session ${sessionId ?? ""}`} />;
}
