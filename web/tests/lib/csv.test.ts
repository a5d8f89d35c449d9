// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { buildOperationFilesCsv, buildSkippedFilesCsv, escapeCsvField, exportOperationFiles, fileStamp } from "@/lib/csv";
import type { OperationFile, OperationSession } from "@/generated/commands";
import { installFakeNative, type FakeNative } from "../support/fakeNative";
import { useTempDir } from "../support/tempDir";

/** A small RFC 4180 reader, to check what another program would read from our reports. */
function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ",") {
      row.push(field);
      field = "";
    } else if (c === "\n") {
      row.push(field);
      rows.push(row);
      row = [];
      field = "";
    } else field += c;
  }
  row.push(field);
  rows.push(row);
  return rows;
}

const NOW = Date.UTC(2025, 2, 4, 5, 6, 7, 89);

describe("CSV field rule", () => {
  it.each([
    ["a,b", '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ["two\nlines", '"two\nlines"'],
    ["cr\rhere", '"cr\rhere"'],
    ["plain text", "plain text"],
    ["", ""],
  ])("%j is written %j", (value, field) => {
    expect(escapeCsvField(value)).toBe(field);
  });

  it("stamps file names from the ISO time", () => {
    expect(fileStamp(new Date(NOW).toISOString())).toBe("2025-03-04T05-06-07");
  });
});

describe("skipped-files report", () => {
  const files = [
    { file_name: "a,b.jpg", relative_path: "sub", reason: "Not a JPEG" },
    { file_name: 'q"uote.png', relative_path: "", reason: "Hidden file" },
  ];

  it("writes the header lines, the column line and one quoted line per file", () => {
    const text = buildSkippedFilesCsv(files, { totalFilesScanned: 5, validFilesCount: 3, folderPath: "/photos" }, NOW);
    expect(text.split("\n").slice(0, 8)).toEqual([
      "# Skipped Files Report",
      "# Generated: 2025-03-04T05:06:07.089Z",
      "# Folder: /photos",
      "# Total Files Scanned: 5",
      "# Valid Files Found: 3",
      "# Skipped Files: 2",
      "",
      "File Name,Relative Path,Reason",
    ]);
    expect(text.endsWith("\n")).toBe(false);
    const rows = parseCsv(text).slice(8);
    expect(rows).toEqual([
      ["a,b.jpg", "sub", "Not a JPEG"],
      ['q"uote.png', "", "Hidden file"],
    ]);
  });

  it("leaves out the folder line without a folder and keeps counts of 0", () => {
    const lines = buildSkippedFilesCsv(files, { totalFilesScanned: 0, validFilesCount: 0 }, NOW).split("\n");
    expect(lines.some((l) => l.startsWith("# Folder:"))).toBe(false);
    expect(lines).toContain("# Total Files Scanned: 0");
    expect(lines).toContain("# Valid Files Found: 0");
    const bare = buildSkippedFilesCsv(files, {}, NOW).split("\n");
    expect(bare.filter((l) => l.startsWith("#"))).toHaveLength(3);
  });
});

describe("operation files report", () => {
  const session = (over: Partial<OperationSession> = {}): OperationSession => ({
    session_id: "s-1",
    operation_type: "large_upload",
    event_id: "100",
    start_timestamp: 1741064767,
    end_timestamp: 1741064767 + 90,
    status: "completed",
    total_files: 9,
    successful_files: 6,
    failed_files: 2,
    skipped_files: 1,
    input_folder: "/in",
    output_folder: "/out",
    config: null,
    metadata: null,
    ...over,
  });
  const record = (over: Partial<OperationFile>): OperationFile => ({
    id: null,
    session_id: "s-1",
    file_name: "x.jpg",
    file_path: "/in/x.jpg",
    status: "success",
    reason: null,
    error_message: null,
    original_size: null,
    processed_size: null,
    timestamp: 0,
    ...over,
  });

  it("writes the session facts and the stored counts", () => {
    const lines = buildOperationFilesCsv([record({})], session(), NOW).split("\n");
    expect(lines).toEqual([
      "# Operation Files Report",
      "# Generated: 2025-03-04T05:06:07.089Z",
      "# Session ID: s-1",
      "# Operation: large_upload",
      "# Event ID: 100",
      "# Started: 2025-03-04T05:06:07.000Z",
      "# Ended: 2025-03-04T05:07:37.000Z",
      "# Duration: 2 minutes",
      "# Status: completed",
      "# Total Files: 9",
      "# Successful: 6",
      "# Failed: 2",
      "# Skipped: 1",
      "# Input Folder: /in",
      "# Output Folder: /out",
      "",
      "File Name,File Path,Status,Reason/Error,Original Size (bytes),Processed Size (bytes)",
      "x.jpg,/in/x.jpg,success,,,",
    ]);
    const bare = buildOperationFilesCsv([record({})], session({ event_id: "", input_folder: null, output_folder: "" }), NOW);
    expect(bare.split("\n")).toHaveLength(15);
  });

  it.each([
    [90, "2 minutes"],
    [29, "0 minutes"],
    [30, "1 minutes"],
    [150, "3 minutes"],
  ])("a session of %d seconds lasts %s", (seconds, text) => {
    const s = session({ end_timestamp: 1741064767 + seconds });
    expect(buildOperationFilesCsv([], s, NOW).split("\n")).toContain(`# Duration: ${text}`);
  });

  it.each([null, 0, undefined])("a session without an end (%j) has N/A", (end) => {
    const lines = buildOperationFilesCsv([], session({ end_timestamp: end }), NOW).split("\n");
    expect(lines).toContain("# Ended: N/A");
    expect(lines).toContain("# Duration: N/A");
  });

  it("words the reason field by status and keeps six fields per line", () => {
    const text = buildOperationFilesCsv(
      [
        record({ status: "failed", error_message: null, original_size: 0 }),
        record({ status: "failed", error_message: "disk, full", processed_size: 12 }),
        record({ status: "skipped", reason: "" }),
        record({ status: "skipped", reason: "Duplicate" }),
        record({ status: "success", reason: "ignored", original_size: 100, processed_size: 40 }),
      ],
      session(),
      NOW,
    );
    const rows = parseCsv(text).slice(17);
    expect(rows.map((r) => r.slice(2))).toEqual([
      ["failed", "Unknown error", "0", ""],
      ["failed", "disk, full", "", "12"],
      ["skipped", "Unknown reason", "", ""],
      ["skipped", "Duplicate", "", ""],
      ["success", "", "100", "40"],
    ]);
  });
});

describe("operation files export", () => {
  let fake: FakeNative;
  const dir = useTempDir("corvane-csv-");
  beforeEach(() => {
    fake = installFakeNative();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("proposes a name from the type, the filter and the time, and writes the report", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(Date.UTC(2025, 2, 4, 5, 6, 7));
    const target = join(dir(), "op.csv");
    fake.commands["plugin:dialog|save"] = () => target;
    const session: OperationSession = {
      session_id: "s-9",
      operation_type: "upload",
      start_timestamp: 1741064000,
      end_timestamp: 1741064767,
      status: "completed",
      total_files: 1,
      successful_files: 0,
      failed_files: 1,
      skipped_files: 0,
      event_id: null,
      input_folder: null,
      output_folder: null,
      config: null,
      metadata: null,
    };
    const files: OperationFile[] = [
      {
        id: null,
        session_id: "s-9",
        file_name: "a.jpg",
        file_path: "/in/a.jpg",
        status: "failed",
        reason: null,
        error_message: null,
        original_size: null,
        processed_size: null,
        timestamp: 0,
      },
    ];
    await expect(exportOperationFiles(files, session, "failed")).resolves.toEqual({ success: true, path: target });
    await exportOperationFiles(files, session, "all");
    const names = fake.calls.filter((c) => c.cmd === "plugin:dialog|save").map((c) => (c.args.options as { defaultPath: string }).defaultPath);
    expect(names).toEqual(["operation-upload-failed-2025-03-04T05-06-07.csv", "operation-upload-2025-03-04T05-06-07.csv"]);
    const text = readFileSync(target, "utf8");
    expect(text.split("\n").at(-1)).toBe("a.jpg,/in/a.jpg,failed,Unknown error,,");
    expect(text.split("\n")[1]).toBe("# Generated: 2025-03-04T05:06:07.000Z");
  });
});
