import { ScreenPlaceholder } from "@/components/ScreenPlaceholder";

export function HeicConverterPage() {
  return <ScreenPlaceholder title="HEIC to JPG" />;
}
