import { ScreenPlaceholder } from "@/components/ScreenPlaceholder";

export function CompressPage() {
  return <ScreenPlaceholder title="Compress Photos" />;
}
