// @vitest-environment jsdom
// The download screen and its holder in jsdom, against the stand-in for the window host, with
// the polling clock faked.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DownloadPage } from "@/features/download/components/DownloadPage";
import { DownloadProvider } from "@/features/download/state/DownloadProvider";
import type { DownloadTokens, DownloadTokenSet } from "@/types";
import { installFakeNative, type FakeNative } from "../../support/fakeNative";

let fake: FakeNative;
let progress: unknown;
let errors: unknown[][];

const set = (tag: string, withResult = true): DownloadTokenSet => ({
  bucket: `event-${tag}`,
  paths: [`events/7/${tag}/`, `events/7/${tag}-b/`],
  token: withResult ? { result: { accessKeyId: `AK-${tag}`, secretAccessKey: `SK-${tag}`, sessionToken: `ST-${tag}` } } : {},
});
const BOTH: DownloadTokens = { raw_images: set("raw"), processed_images: set("processed") };

/** A pending native call that the test answers. */
function deferred() {
  let resolve!: (v: unknown) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  progress = [0, 0, 0];
  fake = installFakeNative({
    get_download_progress: () => (progress instanceof Error ? Promise.reject(progress) : progress),
    cancel_download: () => null,
    "plugin:dialog|open": () => "/home/me/Pictures/out",
  });
  errors = [];
  vi.spyOn(console, "error").mockImplementation((...args) => void errors.push(args));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function show(tokens: DownloadTokens | null = BOTH) {
  render(
    <DownloadProvider>
      <DownloadPage eventId="7" downloadTokens={tokens} />
    </DownloadProvider>,
  );
  await flush();
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const text = (id: string) => screen.queryByTestId(id)?.textContent ?? null;
const polls = () => fake.called("get_download_progress");
const boxes = () => fake.calls.filter((c) => c.cmd === "plugin:dialog|message").map((c) => c.args);

async function chooseFolder() {
  await act(async () => fireEvent.click(button("Select Folder")));
  await flush();
}

describe("availability", () => {
  it.each([
    ["no tokens", null, ["Not Available", "Not Available"], false, [true, true]],
    ["both sets", BOTH, ["Available", "Available"], true, [false, false]],
    ["only processed", { processed_images: set("processed") }, ["Not Available", "Available"], false, [true, false]],
    ["raw without credentials", { raw_images: set("raw", false) }, ["Not Available", "Not Available"], true, [true, true]],
  ] as const)("%s", async (_name, tokens, badges, location, disabled) => {
    await show(tokens as DownloadTokens | null);
    expect(text("availability-raw")).toBe(`Raw Images${badges[0]}`);
    expect(text("availability-processed")).toBe(`Processed Images${badges[1]}`);
    expect(text("raw-location")).toBe(location ? "Bucket: event-rawPaths: events/7/raw/, events/7/raw-b/" : null);
    // No folder yet: every button waits for one.
    expect([button("Download Raw").disabled, button("Download Processed").disabled]).toEqual([true, true]);
    await chooseFolder();
    expect([button("Download Raw").disabled, button("Download Processed").disabled]).toEqual(disabled);
  });
});

describe("a download run", () => {
  it("polls every 500 ms while it runs, then shows the success line and the summary box", async () => {
    const run = deferred();
    fake.commands.download_images_from_r2 = () => run.promise;
    await show();
    expect(polls()).toBe(1); // the look for a running download
    await chooseFolder();
    expect(fake.calls.find((c) => c.cmd === "plugin:dialog|open")?.args).toEqual({
      options: { directory: true, multiple: false, title: "Select Download Destination Folder" },
    });
    expect(text("download-folder")).toBe("Selected: /home/me/Pictures/out");

    await act(async () => fireEvent.click(button("Download Raw")));
    expect(fake.calls.find((c) => c.cmd === "download_images_from_r2")?.args).toEqual({
      eventId: "7",
      downloadType: "raw",
      destinationFolder: "/home/me/Pictures/out",
      bucket: "event-raw",
      paths: ["events/7/raw/", "events/7/raw-b/"],
      accessKeyId: "AK-raw",
      secretAccessKey: "SK-raw",
      sessionToken: "ST-raw",
    });
    expect(screen.getByText("Downloading Raw Images...")).toBeTruthy();
    expect(text("download-counts")).toBe("0 of 0 images");
    // Both buttons are off while it runs, so a second press cannot start a second download.
    expect([button("Downloading...").disabled, button("Download Processed").disabled]).toEqual([true, true]);
    expect(button("Select Folder").disabled).toBe(true);

    progress = [0.3, 3, 10];
    await flush(499);
    expect(polls()).toBe(1);
    await flush(1);
    expect(polls()).toBe(2);
    expect([text("download-counts"), text("download-percent")]).toEqual(["3 of 10 images", "30%"]);

    // A failed poll goes to the console and the polling goes on.
    progress = new Error("bridge hiccup");
    await flush(500);
    expect(errors).toContainEqual(["Failed to get download progress:", "bridge hiccup"]);
    progress = [0.875, 7, 8];
    await flush(500);
    expect([text("download-counts"), text("download-percent")]).toEqual(["7 of 8 images", "88%"]);

    progress = [1, 8, 8];
    await flush(125_000 - 1500);
    const polled = polls();
    await act(async () => run.resolve({ downloaded: 8, skipped: 0 }));
    await flush();
    expect(text("download-success")).toBe("SuccessSuccessfully downloaded 8 raw images!");
    expect(boxes()).toEqual([
      {
        message: "🎉 Download Complete!\n\n📊 Summary:\n• Total files found: 8\n• Downloaded: 8\n• Time taken: 2m 5s",
        title: "Download Summary",
        kind: "info",
      },
    ]);
    expect(screen.queryByTestId("download-progress")).toBeNull();
    expect(button("Download Raw").disabled).toBe(false);
    await flush(2000);
    expect(polls()).toBe(polled + 1); // the one read for the summary, no more polling
  });

  it.each([
    ["its last progress read fails", "progress"],
    ["its summary box cannot be shown", "box"],
  ] as const)("a download that succeeded stays a success when %s", async (_, broken) => {
    const run = deferred();
    fake.commands.download_images_from_r2 = () => run.promise;
    await show();
    await chooseFolder();
    await act(async () => fireEvent.click(button("Download Raw")));
    progress = [0.5, 4, 8];
    await flush(500);
    if (broken === "progress") progress = new Error("bridge gone");
    else
      fake.commands["plugin:dialog|message"] = () => {
        throw "no display";
      };
    await act(async () => run.resolve({ downloaded: 4, skipped: 0 }));
    await flush();
    // The last poll's figures stand in for a failed last read.
    expect(text("download-success")).toBe("SuccessSuccessfully downloaded 4 raw images!");
    expect(text("download-error")).toBeNull();
    expect(errors.map((e) => e[0])).toContain(
      broken === "progress" ? "Failed to get progress after download:" : "Failed to show the download summary:",
    );
    expect(button("Download Raw").disabled).toBe(false);
  });

  it("a run that kept every file reports them as skipped, not as downloaded", async () => {
    fake.commands.download_images_from_r2 = () => ({ downloaded: 0, skipped: 3 });
    progress = [1, 3, 3];
    await show();
    await chooseFolder();
    await act(async () => fireEvent.click(button("Download Raw")));
    await flush();
    expect(text("download-success")).toBe("SuccessSuccessfully downloaded 0 raw images! (3 already existed and were skipped)");
    expect(boxes()[0].message).toBe(
      "🎉 Download Complete!\n\n📊 Summary:\n• Total files found: 3\n• Downloaded: 0\n• Skipped (already exist): 3\n• Time taken: < 1s",
    );
  });

  it("a native failure shows its reason under the line and ends the running card before its box is closed", async () => {
    const run = deferred();
    const box = deferred();
    fake.commands.download_images_from_r2 = () => run.promise;
    fake.commands["plugin:dialog|message"] = () => box.promise;
    await show();
    await chooseFolder();
    await act(async () => fireEvent.click(button("Download Raw")));
    await act(async () => run.reject("Failed to list objects: dispatch failure"));
    await flush();
    expect(boxes()).toHaveLength(1);
    expect(text("download-error")).toBe("ErrorFailed to download raw imagesFailed to list objects: dispatch failure");
    expect(text("download-error-reason")).toBe("Failed to list objects: dispatch failure");
    expect(screen.queryByTestId("download-progress")).toBeNull();
    expect(screen.queryByText("Downloading Raw Images...")).toBeNull();
    // No second run while the failure box is still open.
    expect(button("Download Raw").disabled).toBe(true);
    await act(async () => box.resolve(null));
    await flush();
    expect(button("Download Raw").disabled).toBe(false);
    // A new start clears the line and its reason.
    fake.commands.download_images_from_r2 = () => deferred().promise;
    await act(async () => fireEvent.click(button("Download Raw")));
    expect(text("download-error-reason")).toBeNull();
  });

  it("another folder takes the failed run's line and its reason away", async () => {
    fake.commands.download_images_from_r2 = () => Promise.reject("Failed to create directory: Keine Berechtigung (os error 13)");
    await show();
    await chooseFolder();
    await act(async () => fireEvent.click(button("Download Raw")));
    await flush();
    expect(text("download-error-reason")).toBe("Failed to create directory: Keine Berechtigung (os error 13)");
    await chooseFolder();
    expect(text("download-error")).toBeNull();
    expect(text("download-error-reason")).toBeNull();
  });

  it("cancel: the card goes at once, the buttons wait for the native answer, then the failure box", async () => {
    const run = deferred();
    fake.commands.download_images_from_r2 = () => run.promise;
    await show();
    await chooseFolder();
    await act(async () => fireEvent.click(button("Download Processed")));
    expect(screen.getByText("Downloading Processed Images...")).toBeTruthy();
    progress = [0.5, 5, 10];
    await flush(500);

    await act(async () => fireEvent.click(button("Cancel Download")));
    expect(fake.called("cancel_download")).toBe(1);
    expect(text("download-error")).toBe("ErrorDownload cancelled");
    expect(screen.queryByTestId("download-progress")).toBeNull();
    expect([button("Download Raw").disabled, button("Download Processed").disabled]).toEqual([true, true]);
    // A press in that window starts nothing.
    await act(async () => fireEvent.click(button("Download Raw")));
    expect(fake.called("download_images_from_r2")).toBe(1);

    progress = [0, 0, 0];
    await act(async () => run.reject("Download cancelled"));
    await flush();
    // The run's own failure does not replace the cancel: the user sees what they did.
    expect(text("download-error")).toBe("ErrorDownload cancelled");
    expect(boxes()).toEqual([
      {
        message:
          "❌ Download Failed\n\n📊 Summary:\n• Total files found: 0\n• Downloaded: 0\n• Time taken: 1s\n\n❌ Error: Download cancelled",
        title: "Download Failed",
        kind: "error",
      },
    ]);
    expect(button("Download Raw").disabled).toBe(false);
  });

  // The run's answer and the cancel's answer may come in either order; only a run that was
  // itself cancelled counts as cancelled.
  it.each([
    ["the run ends before the cancel answers", true, "ErrorDownload cancelled", null],
    [
      "the run fails by itself after an earlier run was cancelled",
      false,
      "ErrorFailed to download raw images",
      "Failed to create destination folder: denied",
    ],
  ] as const)("%s", async (_name, cancelThisRun, shownText, reason) => {
    const first = deferred();
    const second = deferred();
    const runs = [first, second];
    fake.commands.download_images_from_r2 = () => runs.shift()!.promise;
    await show();
    await chooseFolder();
    // A first run, cancelled and ended.
    await act(async () => fireEvent.click(button("Download Raw")));
    await act(async () => fireEvent.click(button("Cancel Download")));
    await act(async () => first.reject("Download cancelled"));
    await flush();
    expect(text("download-error")).toBe("ErrorDownload cancelled");

    await act(async () => fireEvent.click(button("Download Raw")));
    expect(text("download-error")).toBeNull();
    if (cancelThisRun) {
      const cancel = deferred();
      fake.commands.cancel_download = () => cancel.promise;
      await act(async () => fireEvent.click(button("Cancel Download")));
      await act(async () => second.reject("Download cancelled"));
      await flush();
      expect(text("download-error")).toBe(shownText);
      await act(async () => cancel.resolve(null));
      await flush();
    } else {
      await act(async () => second.reject("Failed to create destination folder: denied"));
      await flush();
    }
    expect(text("download-error")).toBe(shownText + (reason ?? ""));
    expect(text("download-error-reason")).toBe(reason);
    // The box names the native side's reason under the screen's own line.
    expect(String(boxes()[1].message).endsWith(`\n\n❌ Error: ${shownText.slice("Error".length)}${reason ? `\n${reason}` : ""}`)).toBe(
      true,
    );
    expect(button("Download Raw").disabled).toBe(false);
  });

  it("a failed cancel changes nothing", async () => {
    fake.commands.download_images_from_r2 = () => deferred().promise;
    fake.commands.cancel_download = () => Promise.reject("no");
    await show();
    await chooseFolder();
    await act(async () => fireEvent.click(button("Download Raw")));
    await act(async () => fireEvent.click(button("Cancel Download")));
    expect(errors).toContainEqual(["Failed to cancel download:", "no"]);
    expect(screen.getByTestId("download-progress")).toBeTruthy();
    expect(text("download-error")).toBeNull();
  });
});

describe("a download found running when the holder is created", () => {
  it.each([
    ["running", [0.25, 5, 20], true],
    ["ended", [1, 20, 20], false],
    ["none", [0, 0, 0], false],
  ] as const)("%s", async (_name, answer, shownRunning) => {
    progress = answer;
    await show();
    expect(screen.queryByTestId("download-progress") !== null).toBe(shownRunning);
    if (!shownRunning) return;
    expect(screen.getByText("Downloading Processed Images...")).toBeTruthy();
    expect(text("download-counts")).toBe("5 of 20 images");
    expect([button("Download Raw").disabled, button("Download Processed").disabled]).toEqual([true, true]);
    progress = [1, 20, 20];
    await flush(500);
    expect(text("download-percent")).toBe("100%");
    // Only a cancel ends its display.
    await act(async () => fireEvent.click(button("Cancel Download")));
    expect(text("download-error")).toBe("ErrorDownload cancelled");
    await chooseFolder();
    expect(button("Download Raw").disabled).toBe(false);
  });
});
