"""The first view of the compress, HEIC, large-upload and settings screens in the real window
at its size, 900 x 700: each shows its main action (Start, Save) without scrolling, the cards
keep their order, and nothing lies over the action. A screenshot of each view is kept.

The large-upload screen is seen signed in (against the fake backend), with a file queued and
a paused session of the event in the history, so its "Recoverable Uploads" card shows above the
start button.
"""
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Corvane  # noqa: E402
from heic_fixtures import good_fixtures  # noqa: E402
from page_history_test import BUNDLE, Screen, make_photo_folder  # noqa: E402
from page_large_upload_test import LargeUploadScreen  # noqa: E402
from page_signin_test import start_backend  # noqa: E402

WIDTH, HEIGHT = 900, 700

# Where the button whose text starts with arguments[0] lies against the scroll area, whether it
# (or its card) is what the pointer meets at its centre, and the tops of the cards whose titles are given, in
# the order the page holds them.
LAYOUT = """
const [label, titles] = arguments;
const area = document.querySelector('[data-testid=screen-scroll]').getBoundingClientRect();
const button = [...document.querySelectorAll('button')].find(b => b.textContent.trim().startsWith(label));
if (!button) return null;
const r = button.getBoundingClientRect();
// A disabled button lets the pointer through to its card: what counts is that the card that
// holds the button is what lies at the button's centre.
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
const holder = button.closest('.rounded-xl') || button;
const cards = titles.map(t => [...document.querySelectorAll('.rounded-xl')].find(
  c => c.querySelector('.font-semibold')?.textContent.trim().startsWith(t)));
return {
  area: {top: area.top, bottom: area.bottom},
  button: {top: r.top, bottom: r.bottom},
  pointerMeetsIt: !!hit && holder.contains(hit),
  scrollTop: document.querySelector('[data-testid=screen-scroll]').scrollTop,
  inOrder: cards.every(Boolean) && cards.every((c, i) => i === 0 ||
    (cards[i - 1].compareDocumentPosition(c) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0),
};
"""


class FirstViewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="corvane-e2e-first-view-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check_view(self, app, label, titles, shot):
        app.settled()
        seen = app.js(LAYOUT, label, titles)
        path = app.screenshot(shot)
        self.assertIsNotNone(seen, f"no button {label!r} on the screen (see {path})")
        self.assertEqual(seen["scrollTop"], 0, "the first view is the top of the screen")
        self.assertGreaterEqual(seen["button"]["top"], seen["area"]["top"], f"{label!r} above the view: {seen} ({path})")
        self.assertLessEqual(seen["button"]["bottom"], seen["area"]["bottom"], f"{label!r} below the view: {seen} ({path})")
        self.assertTrue(seen["pointerMeetsIt"], f"something lies over {label!r} ({path})")
        self.assertTrue(seen["inOrder"], f"the cards {titles} are not in that order ({path})")

    def open_window(self, app):
        app.set_window_size(WIDTH, HEIGHT)
        return Screen(app)

    def test_compress_heic_and_settings(self):
        photos = make_photo_folder(os.path.join(self.tmp, "shoot"), 3)
        # A skipped file: its panel makes the input card as tall as it gets.
        with open(os.path.join(photos, "notes.txt"), "w") as f:
            f.write("not a photo")
        heic = os.path.join(self.tmp, "heic")
        os.makedirs(heic)
        for path, _, _ in good_fixtures()[:2]:
            shutil.copy(path, heic)

        with Corvane(data_home=os.path.join(self.tmp, "data")) as app:
            screen = self.open_window(app)
            screen.open("/compress")
            screen.wait_page_text("Image Compression")
            app.queue_dialog(photos)
            screen.click_button("Browse for Input Folder")
            screen.wait_text("[data-testid=input-count]", "3 images")
            app.queue_dialog(os.path.join(self.tmp, "compressed"))
            screen.click_button("Browse for Output Folder")
            app.wait_for("return !!document.querySelector('[data-testid=compression-actions]')")
            self.check_view(app, "Start Compression", ["Input Folder", "Output Folder", "Compression Actions"],
                            "first-view-compress.png")

            screen.open("/heic-converter")
            screen.wait_page_text("HEIC to JPG Converter")
            app.queue_dialog(heic)
            screen.click_button("Browse for Input Folder")
            screen.wait_page_text("HEIC/HEIF files detected")
            app.queue_dialog(os.path.join(self.tmp, "converted"))
            screen.click_button("Browse for Output Folder")
            app.wait_for("return !!document.querySelector('[data-testid=conversion-actions]')")
            self.check_view(app, "Start Conversion",
                            ["Conversion Settings", "Input Folder", "Output Folder", "Conversion Actions"],
                            "first-view-heic.png")

            screen.open("/settings")
            app.wait_for("return document.querySelectorAll('[data-testid=preset-cards] button').length > 0")
            self.check_view(app, "Save Settings", ["Emergency Reset", "Threading Mode", "Detailed Settings"],
                            "first-view-settings.png")

    def test_large_upload_with_a_recoverable_session(self):
        backend = start_backend()
        self.addCleanup(lambda: (backend.terminate(), backend.wait(10)))
        video = os.path.join(self.tmp, "videos", "ceremony.mp4")
        os.makedirs(os.path.dirname(video))
        with open(video, "wb") as f:
            f.write(os.urandom(1024 * 1024))

        with Corvane(data_home=os.path.join(self.tmp, "data-large")) as app:
            self.open_window(app)
            # The history file exists once a command has opened it; the paused upload of an
            # earlier run is put there as that run would have left it.
            app.invoke("get_history_sessions", {})
            # The card lists a session only while its file is the one it was started on: the
            # same size and modification time.
            earlier = os.path.join(self.tmp, "videos", "earlier.mp4")
            with open(earlier, "wb") as f:
                f.truncate(52428800)
            st = os.stat(earlier)
            now = int(time.time())
            with sqlite3.connect(os.path.join(app.data_home, BUNDLE, "metadata.db")) as db:
                db.execute("INSERT INTO multipart_upload_sessions (id, event_id, local_path, r2_key, upload_id,"
                           " file_size, chunk_size, total_parts, status, file_name, created_at, updated_at,"
                           " file_stamp) VALUES ('s-1', '100', ?, 'jane-doe/100/earlier.mp4', 'u-1',"
                           " 52428800, 5242880, 10, 'paused', 'earlier.mp4', ?, ?, ?)",
                           (earlier, now, now, f"{st.st_dev}:{st.st_ino}:{st.st_size}:{st.st_mtime_ns}"))
            page = LargeUploadScreen(app)
            page.sign_in_and_open()
            app.wait_for("return !!document.querySelector('[data-testid=recoverable-session]')")
            app.queue_dialog([video])
            page.click_button("Select Files")
            app.wait_for("return !!document.querySelector('[data-testid=large-upload-actions]')")
            self.check_view(app, "Start Upload", ["Select Files or Folder", "Upload Queue", "Recoverable Uploads"],
                            "first-view-large-upload.png")


if __name__ == "__main__":
    unittest.main()
