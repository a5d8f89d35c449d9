import { ScreenPlaceholder } from "@/components/ScreenPlaceholder";

export function HistoryPage() {
  return <ScreenPlaceholder title="History" />;
}
