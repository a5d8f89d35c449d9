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

  // The records on screen came from the store. Until they have, they are placeholders, which
  // Save must not write over the stored ones.
  const [loaded, setLoaded] = useState(false);
  // Counts the edits, so that a save clears the changed mark only when nothing changed meanwhile.
  const edits = useRef(0);
  const busyNow = useRef(false);
  const setBusyNow = useCallback((on: boolean) => {
    busyNow.current = on;
    setBusy(on);
  }, []);

  /** Reads the three records and the presets into the screen; raises the first failure. */
  const fetchAll = useCallback(async () => {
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
    setLoaded(true);
  }, [service]);

  const load = useCallback(async (): Promise<boolean> => {
    setBusyNow(true);
    try {
      await fetchAll();
      setError("");
      return true;
    } catch (e) {
      setError(`Failed to load settings: ${serviceError(e)}`);
      return false;
    } finally {
      setBusyNow(false);
    }
  }, [fetchAll, setBusyNow]);

  useEffect(() => {
    void load();
  }, [load]);

  const editCompression = useCallback(<K extends keyof EnhancedCompressionConfig>(key: K, value: EnhancedCompressionConfig[K]) => {
    setCompression((c) => ({ ...c, [key]: value }));
    edits.current += 1;
    setChanged(true);
  }, []);
  const editUpload = useCallback(<K extends keyof UploadConfig>(key: K, value: UploadConfig[K]) => {
    setUpload((u) => ({ ...u, [key]: value }));
    edits.current += 1;
    setChanged(true);
  }, []);
  const editApp = useCallback(<K extends keyof AppSettingsForm>(key: K, value: AppSettingsForm[K]) => {
    setApp((a) => ({ ...a, [key]: value }));
    edits.current += 1;
    setChanged(true);
  }, []);

  const chooseCompressionPreset = useCallback(
    async (mode: ThreadingMode) => {
      // While a save, load or reset runs, a preset would be shown but not saved.
      if (busyNow.current) return;
      try {
        setCompression(await service.applyThreadingPreset(mode));
        edits.current += 1;
        setChanged(true);
      } catch (e) {
        setError(`Failed to apply preset: ${serviceError(e)}`);
      }
    },
    [service],
  );
  const chooseUploadPreset = useCallback(
    async (mode: ThreadingMode) => {
      if (busyNow.current) return;
      try {
        setUpload(await service.applyUploadThreadingPreset(mode));
        edits.current += 1;
        setChanged(true);
      } catch (e) {
        setError(`Failed to apply upload preset: ${serviceError(e)}`);
      }
    },
    [service],
  );

  const save = useCallback(async () => {
    if (!loaded) return;
    setBusyNow(true);
    const { compression: c, upload: u, app: a } = records.current;
    const editsAtStart = edits.current;
    try {
      await allOf<[void, void, void]>([
        service.saveCompressionSettings(c),
        service.saveUploadSettings(u),
        service.saveAppSettings(a),
      ]);
      settingsChanged.emit(["compression_settings", "upload_settings", "app_settings"]);
      succeed("Settings saved successfully!", 3000);
      // An edit that answered during the save is not in the store yet: it stays to be saved.
      if (edits.current === editsAtStart) setChanged(false);
    } catch (e) {
      setError(`Failed to save settings: ${serviceError(e)}`);
    } finally {
      setBusyNow(false);
    }
  }, [service, succeed, loaded, setBusyNow]);

  const resetToSaved = useCallback(async () => {
    setBusyNow(true);
    try {
      if (await load()) {
        setChanged(false);
        succeed("Settings reset successfully!", 3000);
      }
    } finally {
      setBusyNow(false);
    }
  }, [load, succeed, setBusyNow]);

  const resetAll = useCallback(async () => {
    if (!confirm(CONFIRM_RESET_ALL)) return;
    setBusyNow(true);
    setError("");
    try {
      await service.resetAllSettings();
      setCompression(PLACEHOLDER_COMPRESSION);
      setUpload(RESET_UPLOAD);
      setApp(PLACEHOLDER_APP);
      setCompressionPresets([]);
      setUploadPresets([]);
      setChanged(false);
      // The store was cleared: the records on screen are placeholders until the reload.
      setLoaded(false);
      settingsChanged.emit("all");
      await fetchAll();
      succeed("🔄 All settings have been reset to defaults!", 5000);
    } catch (e) {
      setError(`Failed to reset all settings: ${serviceError(e)}`);
    } finally {
      setBusyNow(false);
    }
  }, [confirm, service, fetchAll, succeed, setBusyNow]);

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
    loaded,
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
