type Listener = () => void;

const listeners: Listener[] = [];

/** Page-wide notice that settings were saved or reset; the sidebar's summary follows it. */
export const settingsChanged = {
  subscribe(listener: Listener): () => void {
    listeners.push(listener);
    return () => {
      const at = listeners.indexOf(listener);
      if (at >= 0) listeners.splice(at, 1);
    };
  },
  emit(): void {
    for (const listener of [...listeners]) listener();
  },
};
