"""The compress and upload screens in the real program and its web view.

Compression runs the native pipeline over real photos. The upload signs in through the page
against the fake backend, whose upload credentials the S3 test ground accepts; the ground's
fault front listens on the page's object-store port, as the backend fake listens on the page's
backend port.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Corvane  # noqa: E402
import helpers  # noqa: E402
import page_history_test as history  # noqa: E402
import page_signin_test as signin  # noqa: E402

GROUND = os.path.join(os.path.dirname(__file__), "..", "support", "s3_ground.py")
SAME_FOLDER = ("Output folder cannot be the same as input folder. "
               "Please choose a different folder for compressed images.")
BUCKET = "temporary-files"  # the bucket the page's sign-in names
# The start of a script that reads elements' texts: t(css) is the text, or null without one.
TEXT = "const t = (css) => { const e = document.querySelector(css); return e ? e.textContent : null; };"
TOP_ERROR, TOP_MESSAGE = "[data-testid=top-error]", "[data-testid=top-message]"


def start_ground():
    """The S3 test ground with its fault front on the page's object-store port."""
    port = helpers.deployment_port("object_store_endpoint")
    return helpers.start_ground([sys.executable, GROUND, "--fault-port", str(port)], port)


def control(ports, path, body):
    return helpers.ground_control(ports["control"], path, body)


def stored_keys(ports, prefix):
    """The object keys under `prefix`, read from moto itself (behind the ground's fronts)."""
    import boto3
    s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{ports['moto']}", region_name="us-east-1",
                      aws_access_key_id="x", aws_secret_access_key="x")
    listing = s3.list_objects_v2(Bucket=BUCKET, Prefix=prefix)
    return sorted(o["Key"] for o in listing.get("Contents", []))


def distinct(folder, tag):
    """Gives the photos of `folder` digests of their own, so none counts as done before."""
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "ab") as f:
            f.write(tag)


def refuse_writes(test, folder):
    """Makes `folder` refuse every write, even root's: immutable where the file system has the
    flag, else a read-only bind mount of itself. Answers the undo; skips the test where neither
    is possible here."""
    for do, undo in ((["chattr", "+i", folder], ["chattr", "-i", folder]),
                     (["sh", "-ec", 'mount --bind "$0" "$0"; mount -o remount,bind,ro "$0"', folder],
                      ["umount", folder])):
        if subprocess.run(do, capture_output=True).returncode == 0:
            probe = os.path.join(folder, ".probe")
            try:
                open(probe, "w").close()
                os.remove(probe)
            except OSError:
                return lambda undo=undo: subprocess.run(undo, capture_output=True)
            subprocess.run(undo, capture_output=True)
    test.skipTest("no way here to make a folder refuse root's writes (chattr +i, read-only bind mount)")


def wait_session(test, app, kind, status, folder):
    """The one session of `kind` over `folder` (by its files' paths), once History has it with
    `status`."""
    def ours():
        sessions = history.ok(app.invoke("get_history_sessions", {"operationType": kind}))
        return [s for s in sessions if s["status"] == status and (s["input_folder"] or "").endswith(os.path.basename(folder))]
    found = helpers.wait_until(ours, 60, f"History has no {status} {kind} session over {folder}")
    test.assertEqual(len(found), 1, found)
    return found[0]


class Screens(history.Screen):
    def click(self, text):
        self.click_button(text)

    def boxes(self, title):
        return [d for d in self.app.seen_dialogs() if d.get("dialog") == "message" and d.get("title") == title]

    def wait_box(self, title, count, timeout=240):
        boxes = helpers.wait_until(lambda: len(self.boxes(title)) >= count and self.boxes(title), timeout,
                                   f"fewer than {count} {title!r} boxes")
        return boxes[count - 1]

    def choose(self, button, folder):
        self.app.queue_dialog(folder)
        self.click(button)

    def choose_upload_folder(self, folder, count):
        """Picks the folder to upload and waits until the screen shows it with its count, read
        in one look: the picker answers after the click, and until then the screen still shows
        the folder before, which may have as many photos."""
        self.choose("Browse for Folder", folder)
        return self.app.wait_for(TEXT + "return t('[data-testid=upload-folder] .font-mono') === "
                                 f"{json.dumps(folder)} && t('[data-testid=upload-count]') === {json.dumps(count)}"
                                 " && t('[data-testid=upload-folder]')")

    def choose_output(self, folder):
        """Picks the output folder and waits until the screen shows it: the picker answers after
        the click, and a Start clicked before then runs into the folder chosen before."""
        self.choose("Browse for Output Folder", folder)
        self.app.wait_for("const e = document.querySelector('[data-testid=output-folder] .font-mono');"
                          f"return !!e && e.textContent === {json.dumps(folder)}")


class CompressAndUploadTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-e2e-compress-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_compress_a_folder_twice_and_the_refused_folders(self):
        photos = history.make_photo_folder(os.path.join(self.tmp, "shoot"), 4)
        os.makedirs(os.path.join(photos, "day2"))
        shutil.copy(os.path.join(photos, "photo_000.jpg"), os.path.join(photos, "day2", "late.jpg"))
        with open(os.path.join(photos, "day2", "late.jpg"), "ab") as f:
            f.write(b"late")
        with open(os.path.join(photos, "notes.txt"), "w") as f:
            f.write("not a photo")
        texts = os.path.join(self.tmp, "texts")
        os.makedirs(texts)
        with open(os.path.join(texts, "readme.txt"), "w") as f:
            f.write("no photos here")
        out = os.path.join(self.tmp, "compressed")

        with Corvane(data_home=os.path.join(self.tmp, "data")) as app:
            screen = Screens(app)
            screen.open("/compress")
            screen.wait_page_text("Image Compression")

            # The top line goes after 5 s: the texts it takes are recorded.
            app.record_texts(TOP_ERROR)
            screen.choose("Browse for Input Folder", texts)
            app.wait_recorded(TOP_ERROR, "No JPEG files found in the selected folder")
            self.assertIsNone(screen.text("[data-testid=input-folder]"))

            screen.choose("Browse for Input Folder", photos)
            folder, top = screen.wait_text("[data-testid=input-count]", "5 images", read=TEXT +
                                           "return [t('[data-testid=input-folder]'), t('[data-testid=top-message]')]")
            self.assertIn("1 file skipped", folder)
            # The found line is not shown at the top: the status is still idle.
            self.assertIsNone(top)

            for inside in (photos, os.path.join(photos, "compressed")):
                app.record_texts(TOP_ERROR)
                screen.choose("Browse for Output Folder", inside)
                app.wait_recorded(TOP_ERROR, SAME_FOLDER)
                self.assertIsNone(screen.text("[data-testid=output-folder]"))
            self.assertNotIn("Start Compression", app.js("return document.body.innerText"))

            screen.choose("Browse for Output Folder", out)
            shown = app.wait_for(TEXT + "return document.body.innerText.includes("
                                 "'Start the compression process for 5 images') && [t('[data-testid=output-folder]')]")
            self.assertIn("Quality: 80%", shown[0])
            screen.click("Start Compression")
            box = screen.wait_box("Compression Summary", 1)
            self.assertEqual(box["kind"], "info")
            lines = box["message"].split("\n")
            self.assertEqual(lines[:5], ["🎉 Compression Complete!", "", "📊 Summary:", "• Files processed: 5/5",
                                         "• Failed files: 0"], box)
            stats = screen.wait_text("[data-testid=compression-status]", "Compression completed successfully",
                                     read=TEXT + "return t('[data-testid=compression-stats]')")
            self.assertIn("5Successful", stats)
            self.assertIn("5Total Files", stats)
            written = sorted(os.path.relpath(os.path.join(d, n), out) for d, _, ns in os.walk(out) for n in ns)
            # Under the input folder's own name, with its subfolders.
            self.assertEqual(written, ["shoot/day2/late.jpg"] + [f"shoot/photo_{i:03d}.jpg" for i in range(4)])
            for name in written:
                with open(os.path.join(out, name), "rb") as f:
                    self.assertEqual(f.read(3), b"\xff\xd8\xff", name)
            app.screenshot("page-compress-done.png")

            # The same folders again: every photo was compressed before, so nothing is, and the
            # screen says so.
            screen.click("Start Compression")
            box = screen.wait_box("Compression Summary", 2)
            self.assertIn("• Files processed: 0/5\n• Already compressed (skipped): 5\n• Failed files: 0", box["message"])
            stats = screen.wait_text("[data-testid=compression-status]", "Compression completed successfully",
                                     read=TEXT + "return t('[data-testid=compression-stats]')")
            self.assertIn("5Already Compressed", stats)
            self.assertIn("5Total Files", stats)

            # Both runs are in History under "Compression": the first with its five files, the
            # second with the same five skipped as compressed before.
            screen.open("/history")
            screen.click("Compression")
            # The screen lists again after its repair (a spinner in between): the cards as one look saw them.
            cards = dict(app.wait_for("const cards = [...document.querySelectorAll('[data-testid=session-card]')];"
                                      "return cards.length === 2 && cards.map(c => [c.dataset.sessionId, c.textContent])"))
            sessions = history.ok(app.invoke("get_history_sessions", {"operationType": "compression"}))
            self.assertEqual(sorted(s["session_id"] for s in sessions), sorted(cards))
            by_skips = {s["skipped_files"]: s for s in sessions}
            self.assertEqual(sorted(by_skips), [0, 5])
            first = by_skips[0]
            self.assertEqual((first["status"], first["total_files"], first["successful_files"], first["output_folder"]),
                             ("completed", 5, 5, out))
            self.assertIn("Compression", cards[first["session_id"]])

            app.js(f"document.querySelector(\"[data-session-id='{first['session_id']}']\").click()")
            screen.wait_text("[data-testid=files-title]", "Files (5)")
            rows = app.wait_for("return document.querySelectorAll('[data-testid=file-row]').length === 5 &&"
                                " [document.querySelector('[data-testid=file-scroll]').textContent]")
            self.assertIn("photo_000.jpg", rows[0])
            target = os.path.join(self.tmp, "compression.csv")
            seen = len(app.seen_dialogs())
            app.queue_dialog(target)
            screen.click("Export All CSV")
            box = screen.wait_dialog(seen + 2)
            self.assertEqual(box["message"], f"CSV file exported successfully!\n\nSaved to: {target}")
            self.assertRegex(app.seen_dialogs()[seen]["defaultPath"],
                             r"^operation-compression-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.csv$")
            with open(target, encoding="utf-8") as f:
                lines = f.read().split("\n")
            header = lines.index("File Name,File Path,Status,Reason/Error,Original Size (bytes),Processed Size (bytes)")
            rows = [line.split(",") for line in lines[header + 1:] if line]
            self.assertEqual(sorted(r[0] for r in rows), ["late.jpg"] + [f"photo_{i:03d}.jpg" for i in range(4)])
            for r in rows:
                self.assertEqual((r[2], r[4]), ("success", str(os.path.getsize(r[1]))), r)
                self.assertLess(int(r[5]), int(r[4]), r)
            app.screenshot("page-history-compression.png")

            # A run cancelled in flight (the pipeline has started; its 40 large photos take
            # seconds): the card says cancelled with the figures of the photos it finished, the
            # box gives them, and History keeps the session as cancelled.
            many = history.make_photo_folder(os.path.join(self.tmp, "many"), 40)
            distinct(many, b"many")
            screen.open("/compress")
            screen.choose("Browse for Input Folder", many)
            screen.wait_text("[data-testid=input-count]", "40 images")
            screen.choose_output(os.path.join(self.tmp, "many-out"))
            screen.click("Start Compression")
            # Once the first photo is done the run is in flight, with figures to keep.
            app.wait_for("const e = document.querySelector('[data-testid=compression-count]');"
                         "return !!e && /^[1-9]\\d* of 40 files$/.test(e.textContent)", timeout=120)
            screen.click("Cancel")
            screen.wait_text("[data-testid=compression-status]", "Compression cancelled")
            box = screen.wait_box("Compression Summary", 3)
            # The figures count the photos the run finished before it stopped: at least the one
            # the card had shown, never all.
            processed = re.search(r"• Files processed: (\d+)/\d+\n", box["message"])
            self.assertIsNotNone(processed, box)
            done = int(processed.group(1))
            self.assertTrue(1 <= done < 40, box)
            screen.wait_text("[data-testid=compression-successful]", str(done))
            written = [n for _, _, names in os.walk(os.path.join(self.tmp, "many-out")) for n in names]
            self.assertEqual(len(written), done)
            sessions = history.ok(app.invoke("get_history_sessions", {"operationType": "compression"}))
            cancelled = [s for s in sessions if s["status"] == "cancelled"]
            self.assertEqual([(s["successful_files"], s["failed_files"]) for s in cancelled], [(done, 0)], sessions)

            # Into a folder that refuses writes, every photo fails: the run ends as a failure
            # that counts them, never as a success.
            refused = os.path.join(self.tmp, "refused")
            os.makedirs(refused)
            self.addCleanup(refuse_writes(self, refused))
            fresh = history.make_photo_folder(os.path.join(self.tmp, "fresh"), 3)
            distinct(fresh, b"fresh")
            screen.choose("Browse for Input Folder", fresh)
            screen.wait_text("[data-testid=input-count]", "3 images")
            screen.choose_output(refused)
            app.record_texts(TOP_ERROR)
            screen.click("Start Compression")
            box = screen.wait_box("Compression Summary", 4)
            self.assertEqual(box["kind"], "error", box)
            self.assertIn("❌ Compression Failed", box["message"])
            self.assertIn("• Files processed: 0/3\n• Failed files: 3", box["message"])
            failed = screen.wait_text("[data-testid=compression-status]", "Compression failed",
                                      read=TEXT + "return t('[data-testid=compression-failed]')")
            self.assertEqual(failed, "3")
            app.wait_recorded(TOP_ERROR, "Compression failed: all 3 files failed")
            self.assertEqual(os.listdir(refused), [])

    def test_upload_a_folder_then_skip_it_as_duplicates(self):
        ground, ports = start_ground()
        backend = signin.start_backend()
        try:
            control(ports, "/bucket", {"name": BUCKET})
            folder = history.make_photo_folder(os.path.join(self.tmp, "wedding"), 3)
            with open(os.path.join(folder, "notes.txt"), "w") as f:
                f.write("not a photo")
            with Corvane(data_home=os.path.join(self.tmp, "data")) as app:
                screen = Screens(app)
                page = signin.Page(app)
                page.open_sign_in()
                page.fill("100", "jane-doe", "secret1")
                page.click_button("Sign In")
                app.wait_for("return location.pathname === '/compress'")
                # Within the page, so the sign-in it holds stays.
                app.wait_for("return [...document.querySelectorAll('a')].some(a => a.textContent.includes('Upload Photos'))")
                app.js("[...document.querySelectorAll('a')].find(a => a.textContent.includes('Upload Photos')).click()")
                screen.wait_page_text("Select and upload photos to your event folder")

                # Without a folder the start is disabled.
                self.assertTrue(page.button_disabled("Start Upload"))
                self.assertIn("1 file skipped", screen.choose_upload_folder(folder, "3 photos"))
                # The top line goes after 5 s: the texts it takes are recorded from each start on.
                app.record_texts(TOP_MESSAGE)
                screen.click("Start Upload")
                box = screen.wait_box("Upload Summary", 1)
                self.assertEqual(box["kind"], "info")
                self.assertIn("🎉 Upload Complete!", box["message"])
                self.assertIn("• Uploaded: 3\n• Skipped: 0\n• Failed: 0", box["message"])
                keys = stored_keys(ports, "100/jane-doe/")
                self.assertEqual(keys, [f"100/jane-doe/wedding/photo_{i:03d}.jpg" for i in range(3)])
                app.wait_recorded(TOP_MESSAGE, "Upload completed successfully")

                # Again, with the duplicate check: every photo is skipped.
                page.click("#check-duplicates")
                screen.wait_page_text("This will sync all photo metadata from the server before uploading")
                screen.click("Start Upload")
                box = screen.wait_box("Upload Summary", 2)
                self.assertIn("• Total files: 3\n• Uploaded: 0\n• Skipped: 3\n• Failed: 0", box["message"])
                self.assertEqual(stored_keys(ports, "100/jane-doe/"), keys)
                app.screenshot("page-upload-skipped.png")

                # A store that refuses one photo of a new folder: the run ends as a warning that
                # counts it, never as a success.
                control(ports, "/faults", {"rules": [{"method": "PUT", "path": r"party/photo_001\.jpg",
                                                      "action": "status", "status": 403, "code": "AccessDenied",
                                                      "count": 1000}]})
                party = history.make_photo_folder(os.path.join(self.tmp, "party"), 2)
                for name in os.listdir(party):  # other digests than the wedding's photos
                    with open(os.path.join(party, name), "ab") as f:
                        f.write(b"party")
                page.click("#check-duplicates")
                screen.choose_upload_folder(party, "2 photos")
                app.record_texts(TOP_MESSAGE)
                screen.click("Start Upload")
                box = screen.wait_box("Upload Summary", 3)
                self.assertEqual(box["kind"], "warning", box)
                self.assertIn("⚠️ Upload Completed with Errors", box["message"])
                self.assertIn("• Uploaded: 1\n• Skipped: 0\n• Failed: 1", box["message"])
                app.wait_recorded(TOP_MESSAGE, "Upload completed with 1 file failed")

                # Cancel Upload while the store holds a photo's upload: the screen says cancelled
                # with the figures so far, and History keeps the session as cancelled.
                control(ports, "/faults", {"rules": [{"method": "PUT", "path": r"gala/photo_001\.jpg",
                                                      "action": "hold", "count": 1000}]})
                gala = history.make_photo_folder(os.path.join(self.tmp, "gala"), 2)
                distinct(gala, b"gala")
                screen.choose_upload_folder(gala, "2 photos")
                screen.click("Start Upload")
                self.assertEqual(control(ports, "/held?count=1", None), {"held": 1})
                # The line stays 5 s: every text it takes is recorded.
                app.record_texts(TOP_MESSAGE)
                screen.click("Cancel Upload")
                box = screen.wait_box("Upload Cancelled", 1)
                self.assertEqual(box["kind"], "warning", box)
                self.assertIn("• Total files: 2\n", box["message"])
                # The box is asked for in the same step that sets the line, before the page
                # renders it; the abandoned photo's last event comes after and keeps the line.
                app.wait_recorded(TOP_MESSAGE, "Upload cancelled")
                control(ports, "/reset", {})
                wait_session(self, app, "upload", "cancelled", gala)

                # The store stops midway: two photos are in, the other two fail once it is gone.
                # The run ends as a warning that counts them, and History shows the count.
                history.ok(app.invoke("save_upload_settings", {"config": {
                    "threading_mode": "Balanced", "max_concurrent_uploads": 16, "retry_attempts": 1,
                    "retry_delay_ms": 10}}))
                control(ports, "/faults", {"rules": [{"method": "PUT", "path": r"dinner/photo_00[23]\.jpg",
                                                      "action": "hold", "count": 1000}]})
                dinner = history.make_photo_folder(os.path.join(self.tmp, "dinner"), 4)
                distinct(dinner, b"dinner")
                screen.choose_upload_folder(dinner, "4 photos")
                app.record_texts(TOP_MESSAGE)
                screen.click("Start Upload")
                self.assertEqual(control(ports, "/held?count=2", None), {"held": 2})
                app.wait_for("const e = document.querySelector('[data-testid=upload-progress]');"
                             "return !!e && e.textContent.includes('2 uploaded')", timeout=120)
                ground.stdin.close()
                ground.wait(10)
                box = screen.wait_box("Upload Summary", 4)
                self.assertEqual(box["kind"], "warning", box)
                self.assertIn("• Uploaded: 2\n• Skipped: 0\n• Failed: 2", box["message"])
                app.wait_recorded(TOP_MESSAGE, "Upload completed with 2 files failed")
                session = wait_session(self, app, "upload", "completed", dinner)
                self.assertEqual((session["successful_files"], session["failed_files"]), (2, 2), session)
                app.js("document.querySelector('a[href=\"/history\"]').click()")
                screen.wait_text(f"[data-session-id='{session['session_id']}'] [data-testid=session-counts]",
                                 "2 success2 failed")
        finally:
            backend.terminate()
            backend.communicate(timeout=10)
            ground.stdin.close()
            ground.wait(10)
            ground.stdout.close()


if __name__ == "__main__":
    unittest.main()
