import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "@/lib/native";
import { settingsChanged } from "@/lib/settingsChanged";
import { compressionService } from "@/features/compress/api/compressionService";
import type { EnhancedCompressionConfig, UploadConfig } from "@/generated/commands";

export interface SettingsSummaryData {
  compression: EnhancedCompressionConfig;
  upload: UploadConfig;
  system: { cpu_cores: number; max_concurrent_operations: number };
}

/** Shown when any of the three loads fails. */
export const BUILT_IN_SUMMARY: SettingsSummaryData = {
  compression: {
    threading_mode: "Balanced",
    jpeg_quality: 80,
    keep_metadata: true,
    progressive: false,
    max_concurrent_compression: 4,
  },
  upload: { threading_mode: "Balanced", max_concurrent_uploads: 16, retry_attempts: 3, retry_delay_ms: 1000 },
  system: { cpu_cores: 4, max_concurrent_operations: 4 },
};

export function useSettingsSummary() {
  const [settings, setSettings] = useState<SettingsSummaryData | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);

  const refreshSettings = useCallback(async () => {
    setIsLoading(true);
    setError(null);
    try {
      const [compression, upload, system] = await Promise.all([
        compressionService.loadCompressionSettings(),
        compressionService.loadUploadSettings(),
        compressionService.getSystemInfo(),
      ]);
      if (!mounted.current) return;
      setSettings({
        compression,
        upload,
        system: { cpu_cores: system.cpu_cores, max_concurrent_operations: system.max_concurrent_operations },
      });
    } catch (failure) {
      console.warn("Failed to load settings summary:", errorText(failure));
      if (!mounted.current) return;
      setError(errorText(failure) || "Failed to load settings");
      setSettings(BUILT_IN_SUMMARY);
    } finally {
      if (mounted.current) setIsLoading(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void refreshSettings();
    const unsubscribe = settingsChanged.subscribe(() => void refreshSettings());
    return () => {
      mounted.current = false;
      unsubscribe();
    };
  }, [refreshSettings]);

  return { settings, isLoading, error, refreshSettings };
}
