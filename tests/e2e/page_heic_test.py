"""The HEIC conversion screen in the real program: real HEIC files (encoded at test time from
real photos), decoded by the page's WebAssembly decoder in its worker, saved and recorded
through the native commands. A PNG renamed .heic and a truncated HEIC fail with their texts.
"""
import os
import json
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Corvane, poll  # noqa: E402
from heic_fixtures import good_fixtures, jpeg_size  # noqa: E402
from page_history_test import BUNDLE, Screen  # noqa: E402
import helpers  # noqa: E402

def exif_tags(path):
    """Capture time, camera, GPS and Orientation as exiftool reads them (numbers as numbers)."""
    out = subprocess.run(["exiftool", "-j", "-n", "-DateTimeOriginal", "-Make", "-Model", "-GPSPosition",
                          "-Orientation", path], capture_output=True, text=True, check=True).stdout
    tags = json.loads(out)[0]
    tags.pop("SourceFile")
    return tags


SOURCE_DIR = os.environ.get("CORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

# A minimal WebAssembly module (the 8-byte header): creating it needs no more than the policy.
INSTANTIATE_WASM = """
const done = arguments[arguments.length - 1];
WebAssembly.instantiate(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])).then(() => done("created"), (e) => done(String(e)));
"""


# The run card's figures, read along with its status line.
STATS = ("return Object.fromEntries(['successful', 'failed', 'skipped', 'total-files'].map(k => "
         "[k, document.querySelector(`[data-testid=heic-stat-${k}]`)?.textContent ?? null]))")

class HeicScreenTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-e2e-heic-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def make_input(self):
        """The five good fixtures (one in a sub-folder), a PNG named .heic, a truncated HEIC."""
        folder = os.path.join(self.tmp, "in")
        os.makedirs(os.path.join(folder, "day1"))
        expected = {}
        for i, (path, width, height) in enumerate(good_fixtures()):
            relative = os.path.join("day1" if i == 0 else "", os.path.basename(path).replace(".heic", ".HEIC"))
            shutil.copy(path, os.path.join(folder, relative))
            expected[os.path.splitext(relative)[0] + ".jpg"] = (width, height)
        shutil.copy(os.path.join(SOURCE_DIR, "web", "public", "fav_icon.png"), os.path.join(folder, "not_really.heic"))
        with open(good_fixtures()[1][0], "rb") as f:
            data = f.read()
        with open(os.path.join(folder, "truncated.heic"), "wb") as f:
            f.write(data[: len(data) // 2])
        return folder, expected

    def choose_folders(self, app, screen, folder, out):
        app.queue_dialog(folder)
        screen.click_button("Browse for Input Folder")
        screen.wait_text("[data-testid=heic-found-badge]", "7 files found")
        app.queue_dialog(out)
        screen.click_button("Browse for Output Folder")
        screen.wait_text("[data-testid=heic-output-folder]", out)

    def test_converts_real_heic_files_and_skips_them_the_second_time(self):
        folder, expected = self.make_input()
        out = os.path.join(self.tmp, "out")
        with Corvane(data_home=os.path.join(self.tmp, "data")) as app:
            screen = Screen(app)
            screen.open("/heic-converter")
            screen.wait_page_text("HEIC to JPG Converter")
            # The page document's policy refuses WebAssembly; the decoder runs in its worker.
            self.assertIn("Refused to create a WebAssembly object", app.js_async(INSTANTIATE_WASM))

            self.choose_folders(app, screen, folder, out)
            screen.wait_page_text("Start the conversion process for 7 images")
            screen.click_button("Start Conversion")
            # Two files failed: the run says so, and why, never that it succeeded.
            stats = screen.wait_text("[data-testid=heic-status-line]", "Conversion completed with failures", timeout=180,
                                     read=STATS)
            self.assertEqual(stats, {"successful": "5", "failed": "2", "skipped": "0", "total-files": "7"})
            box = screen.wait_dialog(3)
            self.assertEqual((box["title"], box["kind"]), ("Conversion Summary", "warning"))
            self.assertIn("⚠️ HEIC Conversion Completed with Errors", box["message"])
            self.assertIn("• Files converted: 5/7\n• Failed files: 2\n• Skipped (already converted): 0", box["message"])
            self.assertIn("• Most frequent reason (1 of 2 failed files): ", box["message"])
            self.assertIn("History lists the reason of every file.", screen.text("[data-testid=run-failure-reason]"))
            app.screenshot("page-heic-done.png")

            written = {os.path.relpath(os.path.join(d, n), out) for d, _, names in os.walk(out) for n in names}
            self.assertEqual(written, set(expected))
            for name, size in expected.items():
                self.assertEqual(jpeg_size(os.path.join(out, name)), size, name)
            # Each JPEG carries its photo's EXIF, Orientation 1 since the pixels are turned already;
            # a photo without EXIF gives a JPEG without it.
            sources = {name: exif_tags(os.path.join(folder, name[:-4] + ".HEIC")) for name in expected}
            self.assertEqual({name: exif_tags(os.path.join(out, name)) for name in expected},
                             {name: {**tags, "Orientation": 1} if tags else {} for name, tags in sources.items()})

            con = sqlite3.connect(os.path.join(app.data_home, BUNDLE, "metadata.db"))
            rows = {os.path.basename(r[0]): r[1:] for r in con.execute(
                "SELECT input_file_path, success, error_message, output_file_path FROM heic_conversion_records")}
            session = con.execute("SELECT status, total_files, successful_files, failed_files FROM operation_sessions "
                                  "WHERE operation_type = 'heic_conversion'").fetchall()
            con.close()
            self.assertEqual(rows["not_really.heic"][:2], (0, "File is not a valid HEIC/HEIF image"))
            # Cut in half, the container no longer parses, so the decoder finds no image in it.
            self.assertEqual(rows["truncated.heic"][:2], (0, "Error: HEIF image not found"))
            day1 = next(n for n in expected if n.startswith("day1"))
            self.assertEqual(rows[os.path.basename(day1).replace(".jpg", ".HEIC")],
                             (1, None, os.path.join(out, day1)))
            self.assertEqual(session, [("completed", 7, 5, 2)])

            # The same folder pair again: the five converted files are skipped.
            self.choose_folders(app, screen, folder, out)
            screen.wait_text("[data-testid=heic-skip-badge]", "5 already converted")
            screen.wait_text("[data-testid=heic-will-convert]", "Will convert 2 of 7 files (skipping 5 already converted)")
            screen.wait_page_text("Start the conversion process for 2 images (5 will be skipped)")
            screen.click_button("Start Conversion")
            app.wait_for("return document.querySelector('[data-testid=heic-stat-skipped]')?.textContent === '5'", timeout=120)
            # The skipped count is known at the start, the failures as they come.
            screen.wait_text("[data-testid=heic-stat-failed]", "2", timeout=120)
            box = screen.wait_dialog(6)
            self.assertIn("• Files converted: 0/2\n• Failed files: 2\n• Skipped (already converted): 5", box["message"])

            # A double click on Start starts one run, and Cancel stops it once the batch in
            # flight is done: the card says cancelled with the figures so far, and History
            # keeps the one session, cancelled (with the counts stored at its start), and a
            # record for each file it converted.
            many, many_out = os.path.join(self.tmp, "many"), os.path.join(self.tmp, "many-out")
            os.makedirs(many)
            for copy in range(4):
                for path, _, _ in good_fixtures():
                    shutil.copy(path, os.path.join(many, f"{copy}_{os.path.basename(path)}"))
            app.queue_dialog(many)
            screen.click_button("Browse for Input Folder")
            screen.wait_text("[data-testid=heic-found-badge]", "20 files found")
            app.queue_dialog(many_out)
            screen.click_button("Browse for Output Folder")
            # The picker answers after the click: until then the screen still holds the output
            # folder of the runs before, and offers the same 20 images for it.
            screen.wait_text("[data-testid=heic-output-folder]", many_out)
            screen.wait_page_text("Start the conversion process for 20 images")
            # Both clicks in one task, before the page has drawn anything of the first.
            app.js("const b = [...document.querySelectorAll('button')]"
                   ".find(b => b.textContent.trim() === 'Start Conversion'); b.click(); b.click();")
            app.wait_for("const e = document.querySelector('[data-testid=heic-progress]');"
                         "return !!e && /^[1-9]\\d*%$/.test(e.textContent)", timeout=120)
            screen.click_button("Cancel")
            done = int(screen.wait_text("[data-testid=heic-status-line]", "Conversion cancelled", timeout=120,
                                        read=STATS)["successful"])
            self.assertTrue(1 <= done < 20, done)
            con = sqlite3.connect(os.path.join(app.data_home, BUNDLE, "metadata.db"))

            seen = []

            def ended_sessions():
                # The page stores the session's end with a command of its own, which may answer
                # after the card says cancelled: wait for the stored end, which stays.
                seen[:] = con.execute("SELECT session_id, status, total_files, output_folder, end_timestamp "
                                      "FROM operation_sessions WHERE operation_type = 'heic_conversion'").fetchall()
                rows = [(status, total) for _, status, total, folder, _ in seen if folder == many_out]
                return rows if rows and all(status != "running" for status, _ in rows) else None
            sessions = poll(ended_sessions, 60, lambda: f"the cancelled conversion's session is not stored: {seen}")
            converted = con.execute("SELECT input_file_path FROM heic_conversion_records WHERE success = 1 "
                                    "AND output_file_path LIKE ?", (many_out + "/%",)).fetchall()
            con.close()
            self.assertEqual(sessions, [("cancelled", 20)])
            self.assertEqual(len(converted), done)
            self.assertEqual(len(set(converted)), done)
            self.assertEqual(sum(len(names) for _, _, names in os.walk(many_out)), done)


if __name__ == "__main__":
    unittest.main()
