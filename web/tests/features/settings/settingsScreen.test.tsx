// @vitest-environment jsdom
// The settings screen in jsdom through the page's service object, against a stand-in for the
// window host whose settings commands keep a store like the native one.
import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CompressionService } from "@/features/compress/api/compressionService";
import { useCompression } from "@/features/compress/state/useCompression";
import { SettingsPage } from "@/features/settings/components/SettingsPage";
import { connectionsWord, qualityWord, retentionWord, threadsWord } from "@/features/settings/state/labels";
import { settingsChanged } from "@/lib/settingsChanged";
import { installFakeNative, type FakeNative } from "../../support/fakeNative";

describe("word labels", () => {
  it.each([
    [1, "Single thread"],
    [8, "Max threads"],
    [12, "Optimized"],
    [16, "Optimized"],
  ])("%i threads of 8 cores read %s", (t, word) => expect(threadsWord(t, 8)).toBe(word));

  it.each([
    [100, "Highest quality"],
    [90, "Highest quality"],
    [89, "High quality"],
    [80, "High quality"],
    [70, "Good quality"],
    [50, "Medium quality"],
    [49, "Low quality"],
  ])("quality %i reads %s", (q, word) => expect(qualityWord(q)).toBe(word));

  it.each([
    [8, "Conservative"],
    [9, "Balanced"],
    [32, "Balanced"],
    [33, "Aggressive"],
  ])("%i connections read %s", (c, word) => expect(connectionsWord(c)).toBe(word));

  it.each([
    [14, "Aggressive"],
    [15, "Standard"],
    [30, "Standard"],
    [31, "Extended"],
    [90, "Extended"],
    [91, "Long-term"],
  ])("a retention of %i days reads %s", (d, word) => expect(retentionWord(d)).toBe(word));
});

const CORES = 8;
const defaults = () => ({
  compression_settings: {
    threading_mode: "Balanced",
    jpeg_quality: 80,
    keep_metadata: true,
    progressive: false,
    max_concurrent_compression: 6,
  },
  upload_settings: { threading_mode: "Balanced", max_concurrent_uploads: 16, retry_attempts: 3, retry_delay_ms: 1000 },
  app_settings: { cpu_cores: CORES, max_concurrent_operations: CORES, cleanup_retention_days: 30 },
});
const COUNTS: Record<string, number> = { Conservative: 3, Balanced: 6, Aggressive: 8, Custom: 6 };

let fake: FakeNative;
let store: Record<string, unknown>;
let confirmAnswer: boolean;

function settingsCommands() {
  const read = (key: keyof ReturnType<typeof defaults>) => () => store[key] ?? defaults()[key];
  const write = (key: string, arg: string) => (a: Record<string, unknown>) => {
    store[key] = a[arg];
    return null;
  };
  return {
    load_compression_settings: read("compression_settings"),
    load_upload_settings: read("upload_settings"),
    load_app_settings: read("app_settings"),
    save_compression_settings: write("compression_settings", "config"),
    save_upload_settings: write("upload_settings", "config"),
    save_app_settings: write("app_settings", "settings"),
    get_threading_presets: () => Object.entries(COUNTS).map(([m, n]) => [m, `${m} threading`, n]),
    get_upload_threading_presets: () => [
      ["Conservative", "Conservative upload", 8],
      ["Balanced", "Balanced upload", 16],
      ["Aggressive", "Aggressive upload", 64],
      ["Custom", "Custom upload", 16],
    ],
    apply_threading_preset: (a: Record<string, unknown>) => ({
      threading_mode: a.threadingMode,
      jpeg_quality: 80,
      keep_metadata: true,
      progressive: false,
      max_concurrent_compression: a.threadingMode === "Custom" ? ((a.maxThreads as number) ?? CORES) : COUNTS[a.threadingMode as string],
    }),
    reset_all_settings: () => {
      store = {};
      return null;
    },
    reset_database: () => null,
    open_database_folder: () => null,
  };
}

beforeEach(() => {
  store = {};
  confirmAnswer = true;
  fake = installFakeNative(settingsCommands());
  vi.spyOn(window, "confirm").mockImplementation(() => confirmAnswer);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const show = () => render(<SettingsPage service={new CompressionService()} />);
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const slider = (id: string) => document.getElementById(id) as HTMLInputElement;
const setSlider = (id: string, value: number) => fireEvent.change(slider(id), { target: { value: String(value) } });
const line = (id: string) => screen.queryByTestId(id)?.textContent ?? null;
const loaded = () => waitFor(() => expect(screen.getAllByTestId("preset-cards")[0].children.length).toBeGreaterThan(0));

describe("settings screen", () => {
  it("saves all three records together, whatever tab is shown, and keeps them across visits", async () => {
    store.app_settings = { cpu_cores: CORES, max_concurrent_operations: CORES };
    const heard = vi.fn();
    const unsubscribe = settingsChanged.subscribe(heard);
    const user = userEvent.setup();
    show();
    await loaded();
    expect(slider("threads").max).toBe("16");
    // The scale ends where the slider ends, and the cores' count sits where its thumb does.
    const scale = slider("threads").nextElementSibling!;
    expect([...scale.children].map((c) => c.textContent)).toEqual(["1", "8", "16"]);
    expect(screen.getByTestId("scale-mark").style.left).toBe(`${((7 / 15) * 100).toFixed(2)}%`);
    expect((button("Save Settings") as HTMLButtonElement).disabled).toBe(true);

    await user.click(screen.getByRole("tab", { name: "System Information" }));
    // A stored record without a retention shows and uses 30.
    expect(line("retention-badge")).toBe("30 days");
    setSlider("retention", 90);
    await user.click(screen.getByRole("tab", { name: "Upload Settings" }));
    setSlider("retry-delay", 2500);
    await user.click(button("Save Settings"));
    await waitFor(() => expect(line("settings-message")).toBe("Settings saved successfully!"));
    expect(heard).toHaveBeenCalledTimes(1);
    expect(store).toEqual({
      compression_settings: defaults().compression_settings,
      upload_settings: { ...defaults().upload_settings, retry_delay_ms: 2500 },
      app_settings: { cpu_cores: CORES, max_concurrent_operations: CORES, cleanup_retention_days: 90 },
    });
    expect((button("Save Settings") as HTMLButtonElement).disabled).toBe(true);
    unsubscribe();

    cleanup();
    show();
    await loaded();
    await user.click(screen.getByRole("tab", { name: "System Information" }));
    expect(line("retention-badge")).toBe("90 days");
  });

  it("every display of a setting shows the stored value after a save or a full reset", async () => {
    // The compress screen's holder lives above the routes from sign-in on, so it has read the
    // store long before the save.
    const compress = renderHook(() => useCompression());
    await waitFor(() => expect(compress.result.current.compressionConfig.jpeg_quality).toBe(80));
    const user = userEvent.setup();
    show();
    await loaded();
    const customCard = () => screen.getByRole("button", { name: /^Custom/ });
    expect(customCard().textContent).toContain("Threads: 6");

    await user.click(customCard());
    await waitFor(() => expect(slider("threads").value).toBe(String(CORES)));
    setSlider("threads", 2);
    setSlider("quality", 60);
    fireEvent.click(document.getElementById("progressive")!);
    // The custom card reads the count of the custom record, as its slider does.
    expect(customCard().textContent).toContain("Threads: 2");
    await user.click(button("Save Settings"));
    await waitFor(() => expect(line("settings-message")).toBe("Settings saved successfully!"));
    expect(store.compression_settings).toMatchObject({ threading_mode: "Custom", max_concurrent_compression: 2 });
    expect(customCard().textContent).toContain("Threads: 2");
    await waitFor(() =>
      expect(compress.result.current.compressionConfig).toMatchObject({
        jpeg_quality: 60,
        progressive: true,
        max_concurrent_compression: 2,
      }),
    );

    await user.click(button("Reset All Settings to Defaults"));
    await waitFor(() => expect(compress.result.current.compressionConfig.jpeg_quality).toBe(80));
    expect(compress.result.current.compressionConfig.progressive).toBe(false);
    await waitFor(() => expect(customCard().textContent).toContain("Threads: 6"));
  });

  it("replaces the compression record with a chosen preset and says which save failed", async () => {
    fake.commands.save_compression_settings = () => {
      throw "Failed to save settings: disk full";
    };
    const user = userEvent.setup();
    show();
    await loaded();
    setSlider("quality", 55);
    expect(screen.getByText("Medium quality")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: /^Aggressive/ }));
    await waitFor(() => expect(slider("quality").value).toBe("80"));
    expect(fake.calls.filter((c) => c.cmd === "apply_threading_preset").map((c) => c.args)).toEqual([
      { threadingMode: "Aggressive" },
    ]);
    expect(slider("threads").value).toBe("8");
    expect(screen.getByText("Max threads")).toBeTruthy();

    await user.click(button("Save Settings"));
    await waitFor(() =>
      expect(line("settings-error")).toBe(
        "Failed to save settings: Error: Failed to save compression settings: Failed to save settings: disk full",
      ),
    );
    expect((button("Save Settings") as HTMLButtonElement).disabled).toBe(false);
  });

  it("resets all settings only after the confirmation, then shows the native defaults", async () => {
    store.compression_settings = { ...defaults().compression_settings, jpeg_quality: 60 };
    const user = userEvent.setup();
    show();
    await loaded();
    expect(slider("quality").value).toBe("60");

    confirmAnswer = false;
    await user.click(button("Reset All Settings to Defaults"));
    expect(fake.called("reset_all_settings")).toBe(0);

    confirmAnswer = true;
    await user.click(button("Reset All Settings to Defaults"));
    await waitFor(() => expect(line("settings-message")).toBe("🔄 All settings have been reset to defaults!"));
    expect(window.confirm).toHaveBeenLastCalledWith(
      "⚠️ This will reset ALL settings to defaults and clear any stored configuration. This action cannot be undone. Are you sure?",
    );
    expect(store).toEqual({});
    expect(slider("quality").value).toBe("80");
    expect(slider("threads").value).toBe("6");
  });

  it("a full reset whose reload fails says so alone and keeps Save from writing placeholders", async () => {
    const user = userEvent.setup();
    show();
    await loaded();
    fake.commands.load_app_settings = () => {
      throw "Failed to get store: permission denied";
    };
    await user.click(button("Reset All Settings to Defaults"));
    await waitFor(() =>
      expect(line("settings-error")).toBe(
        "Failed to reset all settings: Error: Failed to load app settings: Failed to get store: permission denied",
      ),
    );
    expect(line("settings-message")).toBeNull();
    setSlider("quality", 55);
    expect((button("Save Settings") as HTMLButtonElement).disabled).toBe(true);
    expect(fake.called("save_compression_settings")).toBe(0);
  });

  it("a preset that answers while a save runs stays to be saved; the cards wait while busy", async () => {
    const user = userEvent.setup();
    show();
    await loaded();
    let answerPreset!: () => void;
    const apply = fake.commands.apply_threading_preset;
    fake.commands.apply_threading_preset = (a) => new Promise((r) => (answerPreset = () => r(apply(a))));
    let answerSave!: () => void;
    fake.commands.save_compression_settings = (a) =>
      new Promise((r) => {
        answerSave = () => {
          store.compression_settings = a.config;
          r(null);
        };
      });

    setSlider("quality", 55);
    await user.click(screen.getByRole("button", { name: /^Aggressive/ }));
    await user.click(button("Save Settings"));
    // While the save runs, no preset can be chosen.
    expect((screen.getByRole("button", { name: /^Conservative/ }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answerPreset());
    await waitFor(() => expect(slider("threads").value).toBe("8"));
    await act(async () => answerSave());
    await waitFor(() => expect(line("settings-message")).toBe("Settings saved successfully!"));
    expect((store.compression_settings as { jpeg_quality: number }).jpeg_quality).toBe(55);
    // The preset came after the save had read the records: Save is still on, and writes it.
    expect((button("Save Settings") as HTMLButtonElement).disabled).toBe(false);
    await user.click(button("Save Settings"));
    await act(async () => answerSave());
    await waitFor(() =>
      expect((store.compression_settings as { max_concurrent_compression: number }).max_concurrent_compression).toBe(8),
    );
  });

  it("shows the native refusal of a database reset, and clears success lines on their timers", async () => {
    const user = userEvent.setup();
    show();
    await loaded();
    await user.click(screen.getByRole("tab", { name: "System Information" }));

    confirmAnswer = false;
    await user.click(button("Reset Database"));
    expect(fake.called("reset_database")).toBe(0);

    confirmAnswer = true;
    fake.commands.reset_database = () => {
      throw "Failed to delete database: the database is in use by another operation of this program";
    };
    await user.click(button("Reset Database"));
    await waitFor(() =>
      expect(line("settings-error")).toBe(
        "Failed to reset database: Failed to delete database: the database is in use by another operation of this program",
      ),
    );

    vi.useFakeTimers();
    // The folder opening clears the error line; its success line goes after 3 s.
    await act(async () => fireEvent.click(button("Open Database Folder")));
    expect(line("settings-error")).toBeNull();
    expect(line("settings-message")).toBe("📁 Database folder opened successfully!");
    await act(async () => vi.advanceTimersByTime(3000));
    expect(line("settings-message")).toBeNull();

    const links = screen.getAllByRole("link").map((a) => [a.textContent, a.getAttribute("href"), a.getAttribute("target")]);
    expect(links).toEqual([
      ["Privacy Policy", "http://127.0.0.1:18473/privacy/", "_blank"],
      ["Terms of Service", "http://127.0.0.1:18473/terms-and-conditions/", "_blank"],
    ]);
  });

  it("shows the first failed load and keeps the values it had", async () => {
    fake.commands.load_app_settings = () => {
      throw "Failed to get store: permission denied";
    };
    show();
    await waitFor(() =>
      expect(line("settings-error")).toBe(
        "Failed to load settings: Error: Failed to load app settings: Failed to get store: permission denied",
      ),
    );
    expect(slider("quality").value).toBe("80");
    expect(screen.getAllByTestId("preset-cards")[0].children).toHaveLength(0);
  });
});
