/** The settings store's keys that the page shows somewhere. */
export type SettingsKey = "compression_settings" | "upload_settings" | "app_settings" | "heic_conversion_config";

/** What changed: the keys a save wrote, or every key (a full reset clears the whole store). */
export type SettingsChange = readonly SettingsKey[] | "all";

type Listener = (change: SettingsChange) => void;

const listeners: Listener[] = [];

/** Whether a change touched `key`. */
export const touches = (change: SettingsChange, key: SettingsKey) => change === "all" || change.includes(key);

/**
 * Page-wide notice that settings were saved or reset. Every display of a stored setting
 * follows it and reads the store again, whichever screen saved.
 */
export const settingsChanged = {
  subscribe(listener: Listener): () => void {
    listeners.push(listener);
    return () => {
      const at = listeners.indexOf(listener);
      if (at >= 0) listeners.splice(at, 1);
    };
  },
  emit(change: SettingsChange = "all"): void {
    for (const listener of [...listeners]) listener(change);
  },
};
