"""The download screen in the real program and its web view, against the S3 test ground.

The sign-in goes to the fake backend (tests/fakes/backend.py), scripted to hand out download
tokens whose credentials the ground accepts. The program sends every object-store download to
the download account endpoint of config/deployment.json, so the ground's fault front listens on
that port; the fault front also slows each object's GET so the progress can be watched.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from harness import Corvane  # noqa: E402
import helpers  # noqa: E402
from page_signin_test import Page, start_backend  # noqa: E402

SOURCE_DIR = os.path.realpath(os.environ.get("CORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")))
GROUND = os.path.join(SOURCE_DIR, "tests", "support", "s3_ground.py")
ACCESS_KEY, SECRET, SESSION_TOKEN = "AKIDGROUNDTOKEN", "ground/secret+key=1", "ground-session-token/+="
RAW_BUCKET, RAW_PREFIX = "event-raw", "events/100/raw/"
OBJECTS = 100
ERROR = "[data-testid=download-error]"
COUNTS = "[data-testid=download-counts]"
MOVING = re.compile(rf"^(?!{OBJECTS} )[1-9]\d* of {OBJECTS} images$")


def deployment(key):
    with open(os.path.join(SOURCE_DIR, "config", "deployment.json")) as f:
        return json.load(f)[key]


def body(i):
    return f"raw image {i:03d} of the download screen test\n" * 40


class Ground:
    """The S3 test ground with its fault front on the download account endpoint's port. The
    port is shared with the native download tests, which take the same lock of it
    (helpers.port_lock)."""

    def __init__(self):
        port = helpers.deployment_port("download_account_endpoint")
        self.proc, ports = helpers.start_ground([sys.executable, GROUND, "--fault-port", str(port)], port)
        self.control = ports["control"]

    def post(self, path, payload):
        return helpers.ground_control(self.control, path, payload, timeout=60)

    def slow_gets(self, delay_ms):
        self.post("/faults", {"rules": [{"method": "GET", "path": r"\.jpg", "action": "delay",
                                         "delay_ms": delay_ms, "count": 1_000_000}]})

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def put_backend(path, payload):
    base = deployment("backend_base_url")
    req = urllib.request.Request(base + path, data=json.dumps(payload).encode(), method="PUT",
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=60).close()


class Screen(Page):
    def badge(self, row):
        return self.app.js("return document.querySelector(arguments[0]).lastElementChild.textContent",
                           f"[data-testid=availability-{row}]")

    def sign_in_and_open(self, event_id):
        self.open_sign_in()
        self.fill(event_id, "jane-doe", "secret1")
        self.click_button("Sign In")
        self.app.wait_for("return location.pathname === '/compress'")
        # Inside the page, so the sign-in stays (the sidebar may be folded at this window size).
        self.app.js("history.pushState(null, '', '/download'); dispatchEvent(new PopStateEvent('popstate'))")
        self.app.wait_for("return !!document.querySelector('[data-testid=download-availability]')")

    def choose_folder(self, folder):
        self.app.queue_dialog(folder)
        self.click_button("Select Folder")
        self.app.wait_for("const e = document.querySelector('[data-testid=download-folder]');"
                          f"return !!e && e.textContent === {json.dumps('Selected: ' + folder)}")

    def wait_text(self, testid, text, timeout=60):
        self.app.wait_for(f"const e = document.querySelector('[data-testid={testid}]');"
                          f"return !!e && e.textContent === {json.dumps(text)}", timeout=timeout)

    def wait_running(self, *buttons):
        """Once the running card is up: the card's text and whether each of the `buttons` is
        disabled, as one look saw them (the card goes when the run ends)."""
        return self.app.wait_for(
            "const card = document.querySelector('[data-testid=download-progress]');"
            "const all = [...document.querySelectorAll('button')];"
            "return !!card && [card.textContent, arguments[0].map(t => all.find(b => b.textContent.trim() === t)?.disabled)];",
            list(buttons))

    def counts(self):
        return self.app.js("const e = document.querySelector('[data-testid=download-counts]');"
                           "return e ? e.textContent : null")

    def messages(self):
        return [d for d in self.app.seen_dialogs() if d["dialog"] == "message"]

    def wait_message(self, n, timeout=60):
        deadline = time.time() + timeout
        while len(self.messages()) < n:
            if time.time() > deadline:
                raise TimeoutError(f"no message box {n}")
            time.sleep(0.1)
        return self.messages()[n - 1]


class DownloadScreenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ground = Ground()
        cls.ground.post("/bucket", {"name": RAW_BUCKET})
        cls.ground.post("/seed", {"bucket": RAW_BUCKET, "objects": [
            {"key": f"{RAW_PREFIX}IMG_{i:03d}.jpg", "body": body(i)} for i in range(OBJECTS)]})
        cls.backend = start_backend()
        credentials = {"accessKeyId": ACCESS_KEY, "secretAccessKey": SECRET, "sessionToken": SESSION_TOKEN}
        put_backend("/__download_tokens", {
            "raw_images": {"bucket": RAW_BUCKET, "paths": [RAW_PREFIX], "token": {"result": credentials}},
            "processed_images": {"bucket": "event-processed", "paths": ["events/100/processed/"], "token": {}},
        })
        cls.tmp = tempfile.mkdtemp(prefix="corvane-e2e-download-")

    @classmethod
    def tearDownClass(cls):
        cls.backend.terminate()
        cls.backend.wait(10)
        cls.ground.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.ground.post("/reset", {})

    def test_download_progress_summary_a_cancelled_second_run_and_one_found_after_sign_in(self):
        with Corvane(data_home=os.path.join(self.tmp, "run")) as app:
            s = Screen(app)
            settings = {"threading_mode": "Custom", "max_concurrent_downloads": 4, "retry_attempts": 3,
                        "retry_delay_ms": 100, "skip_existing_files": True, "verify_file_size": True}
            self.assertTrue(app.invoke("save_download_settings", {"config": settings})["ok"])
            s.sign_in_and_open("100")
            self.assertIn("Download raw or processed images for Event ID: 100", app.js("return document.body.textContent"))
            self.assertEqual((s.badge("raw"), s.badge("processed")), ("Available", "Not Available"))
            self.assertEqual(s.text("[data-testid=raw-location]"), f"Bucket: {RAW_BUCKET}Paths: {RAW_PREFIX}")
            self.assertTrue(s.button_disabled("Download Raw"))  # no folder yet

            first = os.path.join(self.tmp, "first")
            os.makedirs(first)
            s.choose_folder(first)
            self.assertEqual(s.messages(), [])
            self.assertEqual([d["title"] for d in app.seen_dialogs()], ["Select Download Destination Folder"])
            self.assertFalse(s.button_disabled("Download Raw"))
            self.assertTrue(s.button_disabled("Download Processed"))

            self.ground.slow_gets(120)
            app.record_texts(COUNTS)
            s.click_button("Download Raw")
            card, disabled = s.wait_running("Downloading...", "Download Processed")
            self.assertIn("Downloading Raw Images...", card)
            # Both buttons are off while it runs: a second press starts nothing.
            self.assertEqual(disabled, [True, True])
            # A picture of the running screen where the test's look still finds it running.
            deadline = time.time() + 90
            while s.text("[data-testid=download-success]") is None:
                if MOVING.match(s.counts() or ""):
                    app.screenshot("page-download-running.png")
                    break
                if time.time() > deadline:
                    raise TimeoutError("the first download did not end")
                time.sleep(0.1)

            s.wait_text("download-success", f"SuccessSuccessfully downloaded {OBJECTS} raw images!")
            # Every count the card showed, in order: the counts between none and all of them.
            counts = app.recorded_texts(COUNTS)
            moving = [c for c in counts if c and MOVING.match(c)]
            self.assertGreaterEqual(len(moving), 2, counts)
            self.assertEqual(moving, sorted(moving, key=lambda c: int(c.split()[0])), counts)
            box = s.wait_message(1)
            self.assertEqual((box["title"], box["kind"]), ("Download Summary", "info"))
            self.assertRegex(box["message"], "^🎉 Download Complete!\n\n📊 Summary:\n• Total files found: 100\n"
                                             "• Downloaded: 100\n• Time taken: (< 1s|\\d+s)$")
            app.wait_for("return !document.querySelector('[data-testid=download-progress]')")
            got = {n: open(os.path.join(first, "raw", n)).read() for n in os.listdir(os.path.join(first, "raw"))}
            self.assertEqual(got, {f"IMG_{i:03d}.jpg": body(i) for i in range(OBJECTS)})
            app.screenshot("page-download-done.png")

            # A second run into a new folder, cancelled midway.
            second = os.path.join(self.tmp, "second")
            os.makedirs(second)
            s.choose_folder(second)
            self.assertIsNone(s.text("[data-testid=download-success]"))  # a new folder clears the messages
            self.ground.slow_gets(400)
            s.click_button("Download Raw")
            app.wait_for("const e = document.querySelector('[data-testid=download-counts]');"
                         "return !!e && /^[1-9]\\d* of 100 images$/.test(e.textContent)", timeout=60)
            app.record_texts(ERROR)
            s.click_button("Cancel Download")
            s.wait_text("download-error", "ErrorDownload cancelled")
            self.assertIsNone(app.js("return document.querySelector('[data-testid=download-progress]')"))
            box = s.wait_message(2)
            self.assertEqual((box["title"], box["kind"]), ("Download Failed", "error"))
            self.assertTrue(box["message"].startswith("❌ Download Failed\n\n📊 Summary:\n"), box["message"])
            self.assertTrue(box["message"].endswith("\n\n❌ Error: Download cancelled"), box["message"])
            app.wait_for("return ![...document.querySelectorAll('button')]"
                         ".find(b => b.textContent.trim() === 'Download Raw').disabled")
            # The run's answer came after the cancel (its box is up and the buttons are back),
            # and the cancel is what the screen said from the press on.
            self.assertEqual(app.recorded_texts(ERROR), [None, "ErrorDownload cancelled"])
            # Whatever landed is whole: the cancel leaves no partial file under its final name.
            landed = os.listdir(os.path.join(second, "raw"))
            self.assertLess(len(landed), OBJECTS)
            for n in landed:
                if n.startswith("IMG_"):
                    self.assertEqual(open(os.path.join(second, "raw", n)).read(), body(int(n[4:7])), n)
            app.screenshot("page-download-cancelled.png")

            # A third run survives a sign-out: the next sign-in's screen finds it running natively
            # and shows its progress until the user cancels it there.
            third = os.path.join(self.tmp, "third")
            os.makedirs(third)
            s.choose_folder(third)
            self.ground.slow_gets(1500)  # still running when the next sign-in's screen looks
            s.click_button("Download Raw")
            app.wait_for("const e = document.querySelector('[data-testid=download-counts]');"
                         "return !!e && /^[1-9]\\d* of 100 images$/.test(e.textContent)", timeout=60)
            s.click_button("Sign Out")
            app.wait_for("return location.pathname === '/' && !!document.getElementById('eventId')")
            s.sign_in_and_open("100")
            card, disabled = s.wait_running("Download Raw", "Download Processed")
            self.assertIn("Downloading Processed Images...", card)
            self.assertEqual(disabled, [True, True])
            before = s.counts()
            app.wait_for(f"return document.querySelector('[data-testid=download-counts]').textContent !== {json.dumps(before)}")
            s.click_button("Cancel Download")
            s.wait_text("download-error", "ErrorDownload cancelled")
            self.assertIsNone(app.js("return document.querySelector('[data-testid=download-progress]')"))
            # The call of the first sign-in's screen ends with its failure box, which tells of the
            # cancel pressed on the second one.
            box = s.wait_message(3)
            self.assertEqual(box["title"], "Download Failed")
            self.assertTrue(box["message"].endswith("\n\n❌ Error: Download cancelled"), box["message"])
            # The credentials reached neither the program's log nor its console.
            out = app.output()
            self.assertNotIn(SECRET, out)
            self.assertNotIn(SESSION_TOKEN, out)

    def test_progress_keeps_its_fraction_in_a_decimal_comma_locale(self):
        # The window's GTK start takes the process locale from the environment.
        comma = {"LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8"}
        with Corvane(data_home=os.path.join(self.tmp, "comma"), env=comma) as app:
            s = Screen(app)
            settings = {"threading_mode": "Custom", "max_concurrent_downloads": 1, "retry_attempts": 1,
                        "retry_delay_ms": 100, "skip_existing_files": False, "verify_file_size": False}
            self.assertTrue(app.invoke("save_download_settings", {"config": settings})["ok"])
            s.sign_in_and_open("100")
            folder = os.path.join(self.tmp, "comma-folder")
            os.makedirs(folder)
            s.choose_folder(folder)
            # One transfer at a time; the 51st is held once 50 have counted.
            self.ground.post("/faults", {"rules": [{"method": "GET", "path": r"/IMG_050\.jpg$", "action": "hold"}]})
            try:
                s.click_button("Download Raw")
                self.assertEqual(helpers.ground_control(self.ground.control, "/held?count=1")["held"], 1)
                self.assertEqual(app.invoke("get_download_progress")["value"], [0.5, 50, 100])
            finally:
                self.ground.post("/release", {})
            s.wait_text("download-success", f"SuccessSuccessfully downloaded {OBJECTS} raw images!")
            self.assertEqual(app.invoke("get_download_progress")["value"], [1.0, 100, 100])

    def test_no_download_tokens_and_a_destination_that_cannot_be_written(self):
        with Corvane(data_home=os.path.join(self.tmp, "bad")) as app:
            s = Screen(app)
            # A sign-in whose reply carries no download tokens.
            s.sign_in_and_open("204")
            self.assertEqual((s.badge("raw"), s.badge("processed")), ("Not Available", "Not Available"))
            self.assertIsNone(s.text("[data-testid=raw-location]"))
            s.choose_folder(self.tmp)
            self.assertTrue(s.button_disabled("Download Raw"))
            self.assertTrue(s.button_disabled("Download Processed"))

            s.click_button("Sign Out")
            app.wait_for("return location.pathname === '/' && !!document.getElementById('eventId')")
            s.sign_in_and_open("100")
            # The destination is a plain file: its subfolder cannot be made.
            blocked = os.path.join(self.tmp, "a-file")
            with open(blocked, "w") as f:
                f.write("not a folder")
            s.choose_folder(blocked)
            s.click_button("Download Raw")
            # The screen's own line, with the native reason under it.
            reason = app.wait_for("const e = document.querySelector('[data-testid=download-error-reason]');"
                                  "return !!e && e.textContent.startsWith('Failed to create destination folder: ') &&"
                                  " e.textContent")
            s.wait_text("download-error", "ErrorFailed to download raw images" + reason)
            box = s.wait_message(1)
            self.assertEqual((box["title"], box["kind"]), ("Download Failed", "error"))
            self.assertIn("• Total files found: 100\n• Downloaded: 0\n", box["message"])
            # The box names the native reason under the screen's line, as the screen does.
            self.assertTrue(box["message"].endswith(f"\n\n❌ Error: Failed to download raw images\n{reason}"),
                            box["message"])
            # The failure ended the running card before its box was closed.
            self.assertIsNone(app.js("return document.querySelector('[data-testid=download-progress]')"))
            app.screenshot("page-download-unwritable.png")


if __name__ == "__main__":
    unittest.main(verbosity=2)
