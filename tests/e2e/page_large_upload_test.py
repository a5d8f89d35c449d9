"""The large-upload screen in the real program and its web view, against the S3 test ground.

The page signs in to the fake backend and sends to the object store address it carries
(config/deployment.json), so the ground's fault front listens on that port and accepts the
fake backend's upload credentials. Parts are slowed at the fault front so that a pause lands
in the middle of the big file. The program is closed and started again on the same data
folder; the paused file is queued anew and resumes from its stored parts.
"""
import hashlib
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Corvane  # noqa: E402
import helpers  # noqa: E402
from page_signin_test import Page, start_backend  # noqa: E402

SOURCE_DIR = os.path.realpath(os.environ.get("CORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")))
GROUND = os.path.join(SOURCE_DIR, "tests", "support", "s3_ground.py")
BUCKET = "temporary-files"
MIB = 1024 * 1024
SETTINGS = {"chunk_size_mb": 5, "parallel_parts": 1, "max_concurrent_files": 1, "retry_attempts": 0,
            "auto_resume_on_network": False, "stale_session_days": 7}

# The ground as a module, with the fake backend's upload credentials added to those it accepts.
GROUND_MAIN = """
import importlib.util, sys
found = importlib.util.spec_from_file_location("s3_ground", sys.argv[1])
ground = importlib.util.module_from_spec(found)
found.loader.exec_module(ground)
ground.CREDENTIALS["AKID-upload"] = ("SECRET-upload", "TOKEN-upload")
sys.argv = ["s3_ground", "--fault-port", sys.argv[2]]
ground.main()
"""

ROWS = """return [...document.querySelectorAll('[data-testid=large-upload-item]')].map(e => ({
  name: e.dataset.path.split('/').pop(), status: e.dataset.status,
  left: e.querySelector('[data-testid=item-left]').textContent,
  right: e.querySelector('[data-testid=item-right]').textContent}));"""

SESSIONS = """return [...document.querySelectorAll('[data-testid=recoverable-session]')].map(e => ({
  id: e.dataset.session, text: e.innerText.replace(/\\s+/g, ' ').trim()}));"""


def start_ground():
    """The ground with its fault front on the page's object-store port."""
    port = helpers.deployment_port("object_store_endpoint")
    return helpers.start_ground([sys.executable, "-c", GROUND_MAIN, GROUND, str(port)], port)


def write_random(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(os.urandom(MIB))
        f.write(os.urandom(size % MIB))
    return path


def md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MIB), b""):
            h.update(chunk)
    return h.hexdigest()


class LargeUploadScreen(Page):
    def control(self, path, body=None):
        return helpers.ground_control(self.ports["control"], path, body)

    def sign_in_and_open(self):
        self.open_sign_in()
        self.fill("100", "jane-doe", "secret1")
        self.click_button("Sign In")
        self.app.wait_for("return location.pathname === '/compress' && !!document.querySelector('a[href=\"/large-upload\"]')")
        self.app.js("document.querySelector('a[href=\"/large-upload\"]').click()")
        self.app.wait_for("return !!document.querySelector('[data-testid=large-upload-page]')")

    def press(self, prefix):
        """Clicks the enabled button whose text starts with `prefix`."""
        self.app.wait_for("return [...document.querySelectorAll('button')].some("
                          f"b => b.textContent.trim().startsWith({json.dumps(prefix)}) && !b.disabled)")
        self.app.js("[...document.querySelectorAll('button')].find("
                    "b => b.textContent.trim().startsWith(arguments[0]) && !b.disabled).click()", prefix)

    def hold(self, path, part):
        """The store holds the upload of part `part` of the object at `path` until the test
        releases it: the page shows the parts before it done for as long as the test looks."""
        self.control("/faults", {"rules": [{"method": "PUT", "path": path, "query": f"partNumber={part}&",
                                            "action": "hold"}]})

    def wait_held(self):
        """Waits until the held part has reached the store."""
        held = self.control("/held?count=1")
        if held != {"held": 1}:
            raise AssertionError(f"the held part never reached the store: {held}")

    def rows(self):
        return self.app.js(ROWS)

    def wait_rows(self, check, timeout=60):
        deadline = time.time() + timeout
        while True:
            rows = self.rows()
            if check({r["name"]: r for r in rows}):
                return rows
            if time.time() > deadline:
                raise TimeoutError(rows)
            time.sleep(0.1)

    def wait_idle(self):
        """The run is over: the start button is back."""
        self.app.wait_for("return [...document.querySelectorAll('button')].some("
                          "b => b.textContent.trim().startsWith('Start Upload'))", timeout=60)

    def body_text(self):
        return self.app.js("return document.body.innerText")


class LargeUploadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = start_backend()
        cls.ground, cls.ports = start_ground()
        cls.tmp = tempfile.mkdtemp(prefix="corvane-e2e-large-")

    @classmethod
    def tearDownClass(cls):
        cls.backend.terminate()
        cls.backend.wait(10)
        cls.ground.stdin.close()
        cls.ground.wait(20)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def s3(self):
        import boto3
        return boto3.client("s3", endpoint_url=f"http://127.0.0.1:{self.ports['moto']}", region_name="us-east-1",
                            aws_access_key_id="test", aws_secret_access_key="test")

    def test_pause_restart_resume_and_discard(self):
        home = os.path.join(self.tmp, "home")
        videos = os.path.join(self.tmp, "videos")
        clips = [write_random(os.path.join(videos, n), MIB + 123) for n in ("a_clip.mp4", "b_clip.mp4")]
        big = write_random(os.path.join(videos, "c_big.mp4"), 60 * MIB)
        archive = write_random(os.path.join(self.tmp, "other", "archive.zip"), 20 * MIB + 7)
        no_large = os.path.join(self.tmp, "no-large")
        os.makedirs(no_large)
        with open(os.path.join(no_large, "notes.txt"), "w") as f:
            f.write("not a video")

        with Corvane(data_home=home) as app:
            page = LargeUploadScreen(app)
            page.ports = self.ports
            page.control("/bucket", {"name": BUCKET})
            self.assertEqual(app.invoke("save_large_upload_settings", {"settings": SETTINGS}), {"ok": True, "value": None})
            page.sign_in_and_open()
            text = page.body_text()
            self.assertIn("Large File Upload", text)
            self.assertNotIn("Please log in first", text)

            # A folder without large files adds nothing and shows nothing, once its scan has
            # answered and the page has drawn what followed.
            app.record_answers()
            app.queue_dialog(no_large)
            page.press("Select Folder")
            self.assertEqual(app.wait_answers("discover_large_files"), [True])
            app.settled()
            self.assertEqual([d["title"] for d in app.seen_dialogs()], ["Select Folder with Large Files"])
            self.assertEqual(page.rows(), [])
            self.assertIsNone(page.text("[data-testid=queue-summary]"))

            # A first file, paused after its first part (its second is held at the store until
            # the pause is pressed): it is to be discarded after the restart.
            page.hold(r"/archive\.zip$", 2)
            app.queue_dialog([archive])
            page.press("Select Files")
            page.wait_rows(lambda r: "archive.zip" in r)
            page.press("Start Upload (1 file)")
            page.wait_rows(lambda r: "Part 1/5" in r["archive.zip"]["left"])
            page.wait_held()
            page.press("Pause All")
            page.control("/release", {})
            page.wait_idle()
            rows = page.wait_rows(lambda r: r["archive.zip"]["status"] == "paused")
            self.assertEqual(rows[0]["right"], "Paused")
            page.press("Clear")
            page.wait_rows(lambda r: not r)

            # Two small clips and the big file, in scan order; paused during the big one, whose
            # third part is held at the store until then.
            page.hold(r"/c_big\.mp4$", 3)
            app.queue_dialog(videos)
            page.press("Select Folder")
            page.wait_rows(lambda r: len(r) == 3)
            self.assertEqual(page.text("[data-testid=queue-summary]"), "✓ 3 files (62 MB)")
            self.assertEqual(page.text("[data-testid=queue-badge]"), "3 files · 62 MB")
            page.press("Start Upload (3 files)")
            rows = page.wait_rows(lambda r: r["c_big.mp4"]["status"] == "uploading" and "Part 2/12" in r["c_big.mp4"]["left"])
            self.assertEqual([r["name"] for r in rows], ["c_big.mp4", "a_clip.mp4", "b_clip.mp4"])
            self.assertRegex(rows[0]["right"], r"^↑ [\d.]+ (KB|MB)/s · ~(\d+m )?\d+s$")
            self.assertRegex(page.text("[data-testid=overall-line]"), r"^\d+(\.\d+)? MB / 62 MB · 2/3 files done$")
            page.wait_held()
            page.press("Pause All")
            page.control("/release", {})
            page.wait_idle()
            rows = page.wait_rows(lambda r: r["c_big.mp4"]["status"] == "paused")
            self.assertEqual([(r["name"], r["status"], r["right"]) for r in rows],
                             [("c_big.mp4", "paused", "Paused"), ("a_clip.mp4", "completed", "✓"),
                              ("b_clip.mp4", "completed", "✓")])
            self.assertRegex(rows[0]["left"], r"^\d+ MB / 60 MB$")
            paused_bytes = int(rows[0]["left"].split()[0])
            self.assertTrue(10 <= paused_bytes < 60, rows[0])
            self.assertEqual(page.text("[data-testid=uploaded-line]"), "✓ 2 files uploaded successfully")
            self.assertTrue(app.js("return [...document.querySelectorAll('button')].find("
                                   "b => b.textContent.trim() === 'Start Upload (0 files)').disabled"))
            app.screenshot("page-large-upload-paused.png")

        # The program again, on the same data: both unfinished uploads are listed.
        with Corvane(data_home=home) as app:
            page = LargeUploadScreen(app)
            page.ports = self.ports
            page.sign_in_and_open()
            # The list and the screen's text as one look saw them.
            listed, text = app.wait_for(f"const listed = (() => {{ {SESSIONS} }})();"
                                        "return listed.length === 2 && [listed, document.body.innerText]")
            self.assertIn("Recoverable Uploads", text)
            stored = {s["file_name"]: s for s in app.invoke("get_recoverable_sessions", {"eventId": "100"})["value"]}
            self.assertEqual(set(stored), {"archive.zip", "c_big.mp4"})
            shown = {s["id"]: s["text"] for s in listed}
            zip_session, big_session = stored["archive.zip"], stored["c_big.mp4"]
            for session, total, size in ((zip_session, 5, "20 MB"), (big_session, 12, "60 MB")):
                done = session["completed_parts"]
                self.assertEqual((session["completed_bytes"], session["total_parts"]), (done * 5 * MIB, total))
                self.assertEqual(shown[session["session_id"]],
                                 f"{session['file_name']} {size} Discard {done}/{total} parts · "
                                 f"{round(session['progress'])}% {done * 5} MB / {size}")
            self.assertEqual(big_session["completed_parts"], paused_bytes // 5)
            parts = big_session["completed_parts"]

            # A discard that the store fails for now (it may pass) leaves the session listed and stored.
            page.control("/reset", {})
            page.control("/faults", {"rules": [{"method": "DELETE", "action": "status", "status": 503,
                                                 "code": "SlowDown", "count": 1}]})
            discard = ("[...document.querySelectorAll('[data-testid=recoverable-session]')]"
                       ".find(e => e.dataset.session === arguments[0]).querySelector('button').click()")
            app.record_answers()
            app.js(discard, zip_session["session_id"])
            self.assertEqual(app.wait_answers("discard_large_upload_session"), [False])
            app.settled()
            self.assertEqual([r["status"] for r in page.control("/requests") if r["method"] == "DELETE"], [503])
            self.assertEqual(len(app.js(SESSIONS)), 2)
            self.assertEqual(len(app.invoke("get_recoverable_sessions", {"eventId": "100"})["value"]), 2)
            # Accepted the second time: the row goes and the store holds no open upload of it.
            app.js(discard, zip_session["session_id"])
            app.wait_for("return document.querySelectorAll('[data-testid=recoverable-session]').length === 1")
            self.assertEqual([s["session_id"] for s in app.invoke("get_recoverable_sessions", {"eventId": "100"})["value"]],
                             [big_session["session_id"]])
            open_uploads = self.s3().list_multipart_uploads(Bucket=BUCKET).get("Uploads", [])
            self.assertEqual([u["Key"] for u in open_uploads], [big_session["r2_key"]])

            # The paused file, queued anew, sends only its missing parts and lands whole.
            page.control("/reset", {})
            app.queue_dialog([big])
            page.press("Select Files")
            page.wait_rows(lambda r: r.get("c_big.mp4", {}).get("status") == "queued")
            page.press("Start Upload (1 file)")
            page.wait_idle()
            rows = page.wait_rows(lambda r: r["c_big.mp4"]["status"] == "completed")
            self.assertEqual((rows[0]["left"], rows[0]["right"]), ("Complete", "✓"))
            self.assertEqual(page.text("[data-testid=overall-line]"), "60 MB / 60 MB · 1/1 file done")
            self.assertIn("✓ All uploads complete", page.body_text())
            sent = [r for r in page.control("/requests") if r["method"] == "PUT" and "partNumber=" in r["path"]]
            self.assertEqual(len(sent), 12 - parts)
            head = self.s3().get_object(Bucket=BUCKET, Key=big_session["r2_key"])
            self.assertEqual(hashlib.md5(head["Body"].read()).hexdigest(), md5(big))
            for clip in clips:
                self.assertTrue(any(o["Key"].endswith("/" + os.path.basename(clip)) for o in
                                    self.s3().list_objects_v2(Bucket=BUCKET)["Contents"]))

            # A picked file that is gone before the start fails with its text; the rest stays.
            gone = write_random(os.path.join(self.tmp, "later", "gone.mp4"), 1000)
            app.queue_dialog([gone])
            page.press("Select Files")
            page.wait_rows(lambda r: "gone.mp4" in r)
            os.remove(gone)
            page.press("Start Upload (1 file)")
            page.wait_idle()
            rows = page.wait_rows(lambda r: r["gone.mp4"]["status"] == "failed")
            self.assertEqual([(r["name"], r["status"], r["left"]) for r in rows],
                             [("gone.mp4", "failed", f"Failed to get file metadata for {gone}: No such file or directory"),
                              ("c_big.mp4", "completed", "Complete")])
            self.assertEqual(page.text("[data-testid=queue-done]"), "1/2 done · 1 failed")
            self.assertEqual(page.text("[data-testid=uploaded-line]"), "✓ 1 file uploaded successfully")
            # The card is read again when a run ends: the completed session is no longer offered.
            app.wait_for("return document.querySelectorAll('[data-testid=recoverable-session]').length === 0")
            app.screenshot("page-large-upload-resumed.png")


if __name__ == "__main__":
    unittest.main()
