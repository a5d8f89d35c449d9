import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke } from "@/lib/native";
import { settingsChanged } from "@/lib/settingsChanged";
import type { AppSettings, EnhancedCompressionConfig, ThreadingMode, UploadConfig } from "@/generated/commands";
import type { ThreadingPresetRecord } from "@/types";
import type { AppSettingsForm, SettingsService } from "../types";

export const PLACEHOLDER_COMPRESSION: EnhancedCompressionConfig = {
  threading_mode: "Balanced",
  jpeg_quality: 80,
  keep_metadata: true,
  progressive: false,
  max_concurrent_compression: 4,
};
export const PLACEHOLDER_UPLOAD: UploadConfig = {
  threading_mode: "Balanced",
  max_concurrent_uploads: 6,
  retry_attempts: 3,
  retry_delay_ms: 1000,
};
export const PLACEHOLDER_APP: AppSettingsForm = { cpu_cores: 4, max_concurrent_operations: 4, cleanup_retention_days: 30 };
/** What the full reset shows until the native defaults have loaded. */
export const RESET_UPLOAD: UploadConfig = { ...PLACEHOLDER_UPLOAD, max_concurrent_uploads: 16 };

export const DEFAULT_RETENTION_DAYS = 30;

export const CONFIRM_RESET_ALL =
  "⚠️ This will reset ALL settings to defaults and clear any stored configuration. This action cannot be undone. Are you sure?";
export const CONFIRM_RESET_DATABASE =
  "⚠️ This will permanently delete all local metadata from the database. This action cannot be undone. Are you sure?";

/** The text of a failure raised by a service method, as the screen shows it ("Error: ..."). */
function serviceError(error: unknown): string {
  return `Error: ${errorText(error)}`;
}

/** Waits for every call, then answers their results or raises the first failure in list order. */
async function allOf<T extends readonly unknown[]>(calls: { [K in keyof T]: Promise<T[K]> }): Promise<T> {
  const settled = await Promise.allSettled(calls);
  const failed = settled.find((r) => r.status === "rejected");
  if (failed) throw failed.reason;
  return settled.map((r) => (r as PromiseFulfilledResult<unknown>).value) as unknown as T;
}

function withRetention(settings: AppSettings): AppSettingsForm {
  const days = settings.cleanup_retention_days;
  return { ...settings, cleanup_retention_days: typeof days === "number" ? days : DEFAULT_RETENTION_DAYS };
}

/**
 * The settings screen's copies of the three records it edits, the presets, and its actions.
 * Nothing reaches the settings store but through save and the two resets.
 */
export function useSettings(service: SettingsService, confirm: (text: string) => boolean = (t) => window.confirm(t)) {
  const [compression, setCompression] = useState<EnhancedCompressionConfig>(PLACEHOLDER_COMPRESSION);
  const [upload, setUpload] = useState<UploadConfig>(PLACEHOLDER_UPLOAD);
  const [app, setApp] = useState<AppSettingsForm>(PLACEHOLDER_APP);
  const [compressionPresets, setCompressionPresets] = useState<ThreadingPresetRecord[]>([]);
  const [uploadPresets, setUploadPresets] = useState<ThreadingPresetRecord[]>([]);
  const [busy, setBusy] = useState(false);
  const [databaseBusy, setDatabaseBusy] = useState(false);
  const [changed, setChanged] = useState(false);
  const [message, setMessage] = useState("");
  const [error, setError] = useState("");
  const timers = useRef<Set<ReturnType<typeof setTimeout>>>(new Set());
  const records = useRef({ compression, upload, app });
  records.current = { compression, upload, app };

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const t of pending) clearTimeout(t);
      pending.clear();
    };
  }, []);

  // Every success line has its own timer, which clears whatever line shows when it ends.
  const succeed = useCallback((text: string, ms: number) => {
    setMessage(text);
    const t = setTimeout(() => {
      timers.current.delete(t);
      setMessage("");
    }, ms);
    timers.current.add(t);
  }, []);

  const load = useCallback(async (): Promise<boolean> => {
    setBusy(true);
    try {
      const [c, u, a, cp, up] = await allOf<
        [EnhancedCompressionConfig, UploadConfig, AppSettings, ThreadingPresetRecord[], ThreadingPresetRecord[]]
      >([
        service.loadCompressionSettings(),
        service.loadUploadSettings(),
        service.loadAppSettings(),
        service.getThreadingPresets(),
        service.getUploadThreadingPresets(),
      ]);
      setCompression(c);
      setUpload(u);
      setApp(withRetention(a));
      setCompressionPresets(cp);
      setUploadPresets(up);
      setError("");
      return true;
    } catch (e) {
      setError(`Failed to load settings: ${serviceError(e)}`);
      return false;
    } finally {
      setBusy(false);
    }
  }, [service]);

  useEffect(() => {
    void load();
  }, [load]);

  const editCompression = useCallback(<K extends keyof EnhancedCompressionConfig>(key: K, value: EnhancedCompressionConfig[K]) => {
    setCompression((c) => ({ ...c, [key]: value }));
    setChanged(true);
  }, []);
  const editUpload = useCallback(<K extends keyof UploadConfig>(key: K, value: UploadConfig[K]) => {
    setUpload((u) => ({ ...u, [key]: value }));
    setChanged(true);
  }, []);
  const editApp = useCallback(<K extends keyof AppSettingsForm>(key: K, value: AppSettingsForm[K]) => {
    setApp((a) => ({ ...a, [key]: value }));
    setChanged(true);
  }, []);

  const chooseCompressionPreset = useCallback(
    async (mode: ThreadingMode) => {
      try {
        setCompression(await service.applyThreadingPreset(mode));
        setChanged(true);
      } catch (e) {
        setError(`Failed to apply preset: ${serviceError(e)}`);
      }
    },
    [service],
  );
  const chooseUploadPreset = useCallback(
    async (mode: ThreadingMode) => {
      try {
        setUpload(await service.applyUploadThreadingPreset(mode));
        setChanged(true);
      } catch (e) {
        setError(`Failed to apply upload preset: ${serviceError(e)}`);
      }
    },
    [service],
  );

  const save = useCallback(async () => {
    setBusy(true);
    const { compression: c, upload: u, app: a } = records.current;
    try {
      await allOf<[void, void, void]>([
        service.saveCompressionSettings(c),
        service.saveUploadSettings(u),
        service.saveAppSettings(a),
      ]);
      settingsChanged.emit();
      succeed("Settings saved successfully!", 3000);
      setChanged(false);
    } catch (e) {
      setError(`Failed to save settings: ${serviceError(e)}`);
    } finally {
      setBusy(false);
    }
  }, [service, succeed]);

  const resetToSaved = useCallback(async () => {
    setBusy(true);
    try {
      if (await load()) {
        setChanged(false);
        succeed("Settings reset successfully!", 3000);
      }
    } finally {
      setBusy(false);
    }
  }, [load, succeed]);

  const resetAll = useCallback(async () => {
    if (!confirm(CONFIRM_RESET_ALL)) return;
    setBusy(true);
    setError("");
    try {
      await service.resetAllSettings();
      setCompression(PLACEHOLDER_COMPRESSION);
      setUpload(RESET_UPLOAD);
      setApp(PLACEHOLDER_APP);
      setCompressionPresets([]);
      setUploadPresets([]);
      setChanged(false);
      await load();
      settingsChanged.emit();
      succeed("🔄 All settings have been reset to defaults!", 5000);
    } catch (e) {
      setError(`Failed to reset all settings: ${serviceError(e)}`);
    } finally {
      setBusy(false);
    }
  }, [confirm, service, load, succeed]);

  const resetDatabase = useCallback(async () => {
    if (!confirm(CONFIRM_RESET_DATABASE)) return;
    setDatabaseBusy(true);
    setError("");
    try {
      await invoke("reset_database");
      succeed("🗃️ Database reset successfully! All local metadata has been cleared.", 5000);
    } catch (e) {
      setError(`Failed to reset database: ${errorText(e)}`);
    } finally {
      setDatabaseBusy(false);
    }
  }, [confirm, succeed]);

  const openDatabaseFolder = useCallback(async () => {
    setDatabaseBusy(true);
    setError("");
    try {
      await invoke("open_database_folder");
      succeed("📁 Database folder opened successfully!", 3000);
    } catch (e) {
      setError(`Failed to open database folder: ${errorText(e)}`);
    } finally {
      setDatabaseBusy(false);
    }
  }, [succeed]);

  return {
    compression,
    upload,
    app,
    compressionPresets,
    uploadPresets,
    busy,
    databaseBusy,
    changed,
    message,
    error,
    editCompression,
    editUpload,
    editApp,
    chooseCompressionPreset,
    chooseUploadPreset,
    save,
    resetToSaved,
    resetAll,
    resetDatabase,
    openDatabaseFolder,
  };
}
