// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SkippedFilesPanel } from "@/components/SkippedFilesPanel";
import { installFakeNative, type FakeNative } from "../support/fakeNative";
import { useTempDir } from "../support/tempDir";

let fake: FakeNative;
const dir = useTempDir("corvane-csv-");
beforeEach(() => {
  fake = installFakeNative();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const skipped = [
  { file_name: "notes, draft.txt", relative_path: "docs", reason: "Not a JPEG" },
  { file_name: ".DS_Store", relative_path: "", reason: "Hidden file" },
  { file_name: "clip.mov", relative_path: "video", reason: "Not a JPEG" },
];

const messages = () => fake.calls.filter((c) => c.cmd === "plugin:dialog|message").map((c) => c.args);

describe("skipped-files panel", () => {
  it("shows nothing for an empty list", () => {
    const { container } = render(<SkippedFilesPanel skippedFiles={[]} totalFilesScanned={3} validFilesCount={3} />);
    expect(container.innerHTML).toBe("");
  });

  it("groups by reason in first-seen order and counts in words", async () => {
    const user = userEvent.setup();
    render(<SkippedFilesPanel skippedFiles={skipped} totalFilesScanned={9} validFilesCount={6} />);
    await user.click(screen.getByRole("button", { name: /3 files skipped/ }));
    const groups = screen.getAllByTestId("skipped-group").map((g) => g.textContent);
    expect(groups).toHaveLength(2);
    expect(groups[0]).toMatch(/^Not a JPEG2 files2notes, draft\.txtdocsclip\.movvideo$/);
    expect(groups[1]).toMatch(/^Hidden file1 file1\.DS_Store$/);
    expect(screen.getByText("33% skipped")).toBeTruthy();
    expect(screen.getByText("Found 9 total files, processing 6 supported files")).toBeTruthy();
  });

  it("uses the singular for one file", () => {
    render(<SkippedFilesPanel skippedFiles={skipped.slice(1, 2)} totalFilesScanned={3} validFilesCount={2} />);
    expect(screen.getByRole("button", { name: /^1 file skipped$/ })).toBeTruthy();
  });

  it("writes the report where the save dialog points and says so", async () => {
    const target = join(dir(), "report.csv");
    fake.commands["plugin:dialog|save"] = () => target;
    const user = userEvent.setup();
    render(
      <SkippedFilesPanel skippedFiles={skipped} totalFilesScanned={9} validFilesCount={6} folderPath="/photos/in" />,
    );
    await user.click(screen.getByRole("button", { name: /3 files skipped/ }));
    await user.click(screen.getByTitle("Export to CSV"));
    await waitFor(() => expect(messages()).toHaveLength(1));
    expect(messages()[0]).toEqual({
      message: `CSV file exported successfully!\n\nSaved to: ${target}`,
      title: "Export Successful",
      kind: "info",
    });

    const save = fake.calls.find((c) => c.cmd === "plugin:dialog|save")!.args.options as Record<string, unknown>;
    expect(save.defaultPath).toMatch(/^skipped-files-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.csv$/);
    expect(save.filters).toEqual([{ name: "CSV Files", extensions: ["csv"] }]);

    const lines = readFileSync(target, "utf8").split("\n");
    expect(lines[2]).toBe("# Folder: /photos/in");
    expect(lines.slice(3, 6)).toEqual(["# Total Files Scanned: 9", "# Valid Files Found: 6", "# Skipped Files: 3"]);
    expect(lines.slice(7)).toEqual([
      "File Name,Relative Path,Reason",
      '"notes, draft.txt",docs,Not a JPEG',
      ".DS_Store,,Hidden file",
      "clip.mov,video,Not a JPEG",
    ]);
  });

  it("shows nothing when the save dialog is closed, and an error box when the write fails", async () => {
    fake.commands["plugin:dialog|save"] = () => null;
    const user = userEvent.setup();
    render(<SkippedFilesPanel skippedFiles={skipped} totalFilesScanned={9} validFilesCount={6} />);
    await user.click(screen.getByRole("button", { name: /3 files skipped/ }));
    const exportButton = screen.getByTitle("Export to CSV");
    await user.click(exportButton);
    await waitFor(() => expect(exportButton).toHaveProperty("disabled", false));
    expect(messages()).toEqual([]);

    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.commands["plugin:dialog|save"] = () => "/elsewhere/report.csv";
    fake.commands["plugin:fs|write_text_file"] = (args) => {
      throw `forbidden path: ${args.path}`;
    };
    await user.click(exportButton);
    await waitFor(() => expect(messages()).toHaveLength(1));
    expect(messages()[0]).toEqual({
      message: "Failed to export CSV: forbidden path: /elsewhere/report.csv",
      title: "Export Failed",
      kind: "error",
    });
  });
});
