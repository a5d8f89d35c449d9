import { ScreenPlaceholder } from "@/components/ScreenPlaceholder";

export function LargeUploadPage() {
  return <ScreenPlaceholder title="Large Upload" />;
}
