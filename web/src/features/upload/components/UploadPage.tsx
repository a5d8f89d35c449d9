import { ScreenPlaceholder } from "@/components/ScreenPlaceholder";

export function UploadPage() {
  return <ScreenPlaceholder title="Upload Photos" />;
}
