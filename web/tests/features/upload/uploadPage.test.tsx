// @vitest-environment jsdom
// The upload screen drawn over its holder and a stand-in for the window host: a run started
// from the screen, its progress card with the counts as they come, and Cancel Upload.
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { UploadPage } from "@/features/upload/components/UploadPage";
import { DialogManager } from "@/features/upload/state/dialogManager";
import { UploadProvider } from "@/features/upload/state/useUpload";
import type { AuthConfig } from "@/types";
import { installFakeNative, type FakeNative } from "../../support/fakeNative";

let fake: FakeNative;
let revealed: Element[];
const AUTH: AuthConfig = {
  config: { endpoint: "http://127.0.0.1:9", bucket: "b", access_key: "AK", secret_key: "SK", session_token: "ST", folder: "jane" },
  eventId: "E1",
  eventName: "Wedding",
  eventDate: "2025-03-04",
};

beforeEach(() => {
  DialogManager.getInstance().activeDialogs.clear();
  fake = installFakeNative({
    "plugin:dialog|open": () => "/p",
    list_files: () => ({ files: ["/p/a.jpg", "/p/b.jpg"], skipped_files: [], total_files_scanned: 2 }),
    upload_files: () => new Promise(() => {}),
    cancel_upload: () => null,
  });
  revealed = [];
  Element.prototype.scrollIntoView = vi.fn(function (this: Element) {
    revealed.push(this);
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

/** A progress event of the two-photo folder while a.jpg uploads. */
const uploading = (counts: { uploaded: number; failed: number; progress: number }) =>
  fake.emit("upload-pipeline-progress", {
    stage: "uploading",
    current_file: "a.jpg",
    discovered: 2,
    processed: 2,
    checked: 2,
    total: 2,
    skipped: 0,
    ...counts,
  });

// The screen, once it listens for the upload's progress.
const openPage = async () => {
  render(
    <UploadProvider>
      <UploadPage authConfig={AUTH} />
    </UploadProvider>,
  );
  await waitFor(() => expect(fake.called("plugin:event|listen")).toBe(1));
};

it("shows a started upload's card in view with its counts, and Cancel Upload stops it", async () => {
  const user = userEvent.setup();
  await openPage();
  await user.click(screen.getByRole("button", { name: "Browse for Folder" }));
  expect(screen.getByTestId("upload-count").textContent).toBe("2 photos");

  await user.click(screen.getByRole("button", { name: "Start Upload" }));
  expect(fake.calls.find((c) => c.cmd === "upload_files")?.args).toMatchObject({ eventId: "E1" });
  const start = screen.getByRole("button", { name: "Uploading..." }) as HTMLButtonElement;
  expect(start.disabled).toBe(true);
  const card = screen.getByTestId("upload-progress");
  expect(revealed).toEqual([card]);
  act(() => uploading({ uploaded: 1, failed: 0, progress: 50 }));
  expect(card.textContent).toContain("50% complete");
  expect(card.textContent).toContain("1 uploaded, 0 skipped, 0 failed");
  expect(card.textContent).toContain("Current: a.jpg");

  await user.click(screen.getByRole("button", { name: "Cancel Upload" }));
  expect(fake.called("cancel_upload")).toBe(1);
  expect(screen.queryByTestId("upload-progress")).toBeNull();
  expect(screen.queryByRole("button", { name: "Cancel Upload" })).toBeNull();
  expect(screen.getByTestId("top-message").textContent).toBe("Upload cancelled");
});

// A reason line tells why the files of one run failed: it goes when another folder is chosen
// and when another run starts.
it.each([
  ["another folder is chosen", "Browse for Folder"],
  ["another run starts", "Start Upload"],
])("a failed run's reason line goes when %s", async (_, button) => {
  const user = userEvent.setup();
  fake.commands.upload_files = () => {
    uploading({ uploaded: 0, failed: 2, progress: 100 });
    return { failure_reason: { reason: "Keine Berechtigung (os error 13)", count: 2 } };
  };
  await openPage();
  await user.click(screen.getByRole("button", { name: "Browse for Folder" }));
  await user.click(screen.getByRole("button", { name: "Start Upload" }));
  await waitFor(() =>
    expect(screen.getByTestId("upload-failure-reason").textContent).toBe(
      "Reason (all 2 files): Keine Berechtigung (os error 13)",
    ),
  );

  fake.commands.upload_files = () => new Promise(() => {});
  await user.click(screen.getByRole("button", { name: button }));
  expect(fake.called(button === "Start Upload" ? "upload_files" : "list_files")).toBe(2);
  expect(screen.queryByTestId("upload-failure-reason")).toBeNull();
});
