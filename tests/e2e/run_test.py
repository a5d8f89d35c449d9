"""scripts/run as a person starts it: the local stand-ins, the window with its icon, a sign-in
with the account it prints, the page's layout at two window sizes, and nothing left behind when
the program ends; and every job a new user does in it against the stand-ins alone. Also what
`cmake --install` places on the desktop."""
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(__file__))
from harness import BINARY_DIR, Corvane  # noqa: E402
from heic_fixtures import good_fixtures, jpeg_size  # noqa: E402
from page_compress_test import Screens  # noqa: E402
import page_history_test as history  # noqa: E402
from page_large_upload_test import LargeUploadScreen, write_random  # noqa: E402
from page_signin_test import Page  # noqa: E402
import helpers  # noqa: E402

SOURCE_DIR = os.path.realpath(os.environ.get("CORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")))
RUN = os.path.join(SOURCE_DIR, "scripts", "run")
IDENTIFIER = "com.tessalylabs.corvane"
SIZES = ((900, 700), (800, 600))
TAB = "\ue004"


def stand_in_ports():
    with open(os.path.join(SOURCE_DIR, "config", "deployment.json")) as f:
        deployment = json.load(f)
    return sorted({urlsplit(deployment[k]).port
                   for k in ("backend_base_url", "object_store_endpoint", "download_account_endpoint")})


def store_url():
    with open(os.path.join(SOURCE_DIR, "config", "deployment.json")) as f:
        return json.load(f)["object_store_endpoint"]


def listening(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def window_id(title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    m = re.search(r'(0x[0-9a-f]+) "%s":' % re.escape(title), out)
    return m and m.group(1)


def overlapping(boxes):
    """The pairs of named boxes whose insides meet (touching edges do not count)."""
    return [(a["name"], b["name"]) for i, a in enumerate(boxes) for b in boxes[i + 1:]
            if min(a["right"], b["right"]) - max(a["left"], b["left"]) > 0.5
            and min(a["bottom"], b["bottom"]) - max(a["top"], b["top"]) > 0.5]


BOX = "const box = (e, name) => { const r = e.getBoundingClientRect();" \
      " return {name, left: r.left, top: r.top, right: r.right, bottom: r.bottom}; };"

CARD_PADDING = BOX + """
const card = document.querySelector('[data-testid=login-card]');
const c = box(card), logo = box(card.querySelector('img')), form = box(card.querySelector('form'));
return {top: logo.top - c.top, left: form.left - c.left, right: c.right - form.right};"""

HEADER_ITEMS = BOX + """
const header = document.querySelector('[data-testid=header]');
const items = [...header.querySelectorAll(
  ':scope > button, h1, [data-testid=header-event] > *, [data-testid=header-badges] > *')];
return {header: box(header, 'header'),
        items: items.map(e => box(e, e.textContent.trim() || e.getAttribute('aria-label')))};"""

FOCUSED_RING = """
const e = document.activeElement, s = getComputedStyle(e);
const ring = / 0px 0px 0px 3px/.exec(s.boxShadow) ? s.boxShadow.split(/,(?![^(]*\\))/)
  .map(p => p.trim()).find(p => p.endsWith(' 0px 0px 0px 3px')) : null;
return {name: (e.textContent || '').trim().slice(0, 30) || e.getAttribute('aria-label') || e.tagName,
        outline: s.outlineStyle, ring};"""


def files_under(folder):
    return {os.path.relpath(os.path.join(d, n), folder): os.path.join(d, n)
            for d, _, names in os.walk(folder) for n in names}


def digest(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


class NewUser(Screens, LargeUploadScreen):
    """The screens' helpers of the page tests, in one: what a person does in the signed-in
    window, whose sidebar links keep the sign-in; the native pickers answer from the test's
    queue."""

    def go(self, href, heading):
        self.app.js("document.querySelector(`a[href=\"${arguments[0]}\"]`).click()", href)
        self.app.wait_for(f"return location.pathname === {json.dumps(href)}")
        self.wait_page_text(heading)


class RunTest(unittest.TestCase):
    def setUp(self):
        if os.path.realpath(BINARY_DIR) != os.path.join(SOURCE_DIR, "build"):
            self.skipTest("scripts/run starts the program of the source tree's build folder")
        self.ports = stand_in_ports()
        # scripts/run starts its stand-ins on the deployment's ports: the test holds their locks
        # meanwhile, and waits for a program that does not take them to let the ports go.
        self.locks = [helpers.port_lock(port) for port in self.ports]
        self.addCleanup(lambda: [lock.close() for lock in self.locks])
        helpers.wait_until(lambda: not any(map(listening, self.ports)), helpers.PORT_WAIT_S, "the deployment's ports stay taken")

    def start_run(self):
        """scripts/run started as the person starts it; the account it prints and the stand-ins'
        data folder."""
        app = Corvane(binary=RUN)
        app.start()
        app.wait_for_output("Sign in with", timeout=60)
        out = app.output()
        account = re.search(r"Sign in with event ID (\S+), username (\S+), password (\S+)", out).groups()
        data = re.search(r"their data in (\S+),", out).group(1)
        return app, account, data

    def assert_all_stopped(self, data):
        # The program is gone, and the stand-ins with it, their data folder included.
        helpers.wait_until(lambda: not any(map(listening, self.ports)), 60, "a stand-in still listens")
        helpers.wait_until(lambda: not os.path.exists(data), 60, "the stand-ins' data folder is left")

    def test_run_starts_stand_ins_and_signs_in_with_the_printed_account(self):
        app, account, data = self.start_run()
        try:
            self.assertTrue(os.path.isdir(data))

            wid = window_id("Corvane")
            self.assertTrue(wid, "no window titled Corvane")
            icon = subprocess.run(["xprop", "-id", wid, "_NET_WM_ICON"], capture_output=True, text=True).stdout
            self.assertIn("Icon (32 x 32)", icon)

            page = Page(app)
            page.open_sign_in()
            for width, height in SIZES:
                app.set_window_size(width, height)
                app.wait_for("const i = document.querySelector('img[alt=\"Tessaly Labs\"]');"
                             "return !!i && i.complete && i.naturalWidth > 0")
                app.screenshot(f"run-sign-in-{width}x{height}.png")
                pad = app.js(CARD_PADDING)
                self.assertGreater(pad["left"], 0)
                for side in ("top", "right"):
                    self.assertAlmostEqual(pad[side], pad["left"], delta=0.5, msg=f"{width}x{height} {pad}")

            page.fill(*account)
            page.click_button("Sign In")
            app.wait_for("return location.pathname === '/compress' && !!document.querySelector('[data-testid=session-countdown]')")
            for width, height in SIZES:
                app.set_window_size(width, height)
                app.screenshot(f"run-shell-{width}x{height}.png")
                layout = app.js(HEADER_ITEMS)
                names = [b["name"] for b in layout["items"]]
                self.assertTrue(any("Harbour Wedding" in n for n in names), names)
                self.assertEqual(overlapping(layout["items"]), [], f"{width}x{height}")
                h = layout["header"]
                for b in layout["items"]:
                    self.assertTrue(h["left"] - 0.5 <= b["left"] and b["right"] <= h["right"] + 0.5
                                    and h["top"] - 0.5 <= b["top"] and b["bottom"] <= h["bottom"] + 0.5,
                                    f"{b} leaves the header {h} at {width}x{height}")

            # Going through the shell with the keyboard: every focused element shows the one ring.
            app.js("document.activeElement && document.activeElement.blur()")
            seen = []
            for _ in range(12):
                app.press_key(TAB)
                seen.append(app.js(FOCUSED_RING))
            self.assertTrue(any(s["name"].startswith("Compress Photos") for s in seen), seen)
            self.assertEqual({s["outline"] for s in seen}, {"none"}, seen)
            rings = {s["ring"] for s in seen}
            self.assertEqual(len(rings), 1, seen)
            self.assertIsNotNone(rings.pop(), seen)
        finally:
            app.stop()
        self.assert_all_stopped(data)

    def test_a_new_user_does_every_job_against_the_stand_ins(self):
        tmp = tempfile.mkdtemp(prefix="corvane-e2e-new-user-")
        self.addCleanup(shutil.rmtree, tmp, True)
        photos = history.make_photo_folder(os.path.join(tmp, "wedding"), 2)
        heic_in = os.path.join(tmp, "heic")
        os.makedirs(heic_in)
        heic, width, height = good_fixtures()[0]
        shutil.copy(heic, heic_in)
        clip = write_random(os.path.join(tmp, "videos", "clip.mp4"), 12 * 1024 * 1024 + 5)
        import boto3
        store = boto3.client("s3", endpoint_url=store_url(), region_name="us-east-1",
                             aws_access_key_id="x", aws_secret_access_key="x")

        app, account, data = self.start_run()
        try:
            s = NewUser(app)
            s.open_sign_in()
            s.fill(*account)
            s.click_button("Sign In")
            app.wait_for("return location.pathname === '/compress' && !!document.querySelector('[data-testid=session-countdown]')")
            event, user = account[0], account[1]

            s.wait_page_text("Image Compression")
            compressed = os.path.join(tmp, "compressed")
            s.choose("Browse for Input Folder", photos)
            s.wait_text("[data-testid=input-count]", "2 images")
            s.choose("Browse for Output Folder", compressed)
            s.click("Start Compression")
            box = s.wait_box("Compression Summary", 1)
            self.assertIn("• Files processed: 2/2\n• Failed files: 0", box["message"])
            self.assertEqual(sorted(files_under(compressed)), ["wedding/photo_000.jpg", "wedding/photo_001.jpg"])

            s.go("/heic-converter", "HEIC to JPG Converter")
            converted = os.path.join(tmp, "converted")
            s.choose("Browse for Input Folder", heic_in)
            s.wait_text("[data-testid=heic-found-badge]", "1 file found")
            s.choose("Browse for Output Folder", converted)
            s.wait_text("[data-testid=heic-output-folder]", converted)
            s.click("Start Conversion")
            box = s.wait_box("Conversion Summary", 1)
            self.assertIn("• Files converted: 1/1\n• Failed files: 0", box["message"])
            jpg = os.path.splitext(os.path.basename(heic))[0] + ".jpg"
            self.assertEqual(list(files_under(converted)), [jpg])
            self.assertEqual(jpeg_size(os.path.join(converted, jpg)), (width, height))

            s.go("/upload", "Select and upload photos to your event folder")
            s.choose("Browse for Folder", photos)
            s.wait_text("[data-testid=upload-count]", "2 photos")
            s.click("Start Upload")
            box = s.wait_box("Upload Summary", 1)
            self.assertIn("• Uploaded: 2\n• Skipped: 0\n• Failed: 0", box["message"])
            prefix = f"{event}/{user}/wedding/"
            listed = store.list_objects_v2(Bucket="temporary-files", Prefix=prefix).get("Contents", [])
            self.assertEqual(sorted(o["Key"] for o in listed), [prefix + "photo_000.jpg", prefix + "photo_001.jpg"])

            s.go("/large-upload", "Large File Upload")
            app.queue_dialog([clip])
            s.press("Select Files")
            s.wait_rows(lambda r: r.get("clip.mp4", {}).get("status") == "queued")
            s.press("Start Upload (1 file)")
            s.wait_rows(lambda r: r["clip.mp4"]["status"] == "completed", timeout=120)
            s.wait_text("[data-testid=uploaded-line]", "✓ 1 file uploaded successfully")
            keys = [o["Key"] for o in store.list_objects_v2(Bucket="temporary-files").get("Contents", [])
                    if o["Key"].endswith("/clip.mp4")]
            self.assertEqual(len(keys), 1, keys)
            body = store.get_object(Bucket="temporary-files", Key=keys[0])["Body"].read()
            self.assertEqual(hashlib.md5(body).hexdigest(), digest(clip))

            # Both kinds of the event's images, as the stand-ins hold them.
            s.go("/download", f"Download raw or processed images for Event ID: {event}")
            downloads = os.path.join(tmp, "downloads")
            os.makedirs(downloads)
            s.choose("Select Folder", downloads)
            s.wait_text("[data-testid=download-folder]", "Selected: " + downloads)
            for count, (kind, title) in enumerate((("raw", "Download Raw"), ("processed", "Download Processed")), 1):
                s.click(title)
                box = s.wait_box("Download Summary", count)
                self.assertEqual(box["kind"], "info", box)
                # The page sets its success line and asks for the box at once; the line may be
                # drawn after the box is shown.
                app.wait_for("return (document.querySelector('[data-testid=download-success]')?.textContent"
                             f" ?? '').endsWith(' {kind} images!')")
            got = files_under(downloads)
            samples = files_under(os.path.join(data, "photos"))
            self.assertEqual({os.path.basename(n) for n in got}, set(samples))
            for name, path in got.items():
                self.assertIn(name.split("/")[0], ("raw", "processed"))
                self.assertEqual(digest(path), digest(samples[os.path.basename(name)]), name)

            # The screen lists once on opening and again after its repair of stuck sessions.
            app.record_answers()
            s.go("/history", "History")
            self.assertEqual(app.wait_answers("get_history_sessions", 2), [True, True])
            app.settled()
            labels = app.js("return [...document.querySelectorAll('[data-testid=session-card]')]"
                            ".map(c => c.querySelector('.font-semibold > span').textContent)")
            # One session of each job that records one.
            self.assertEqual(sorted(labels), ["Compression", "HEIC Conversion", "Large Upload", "Upload"])
            app.screenshot("run-new-user-history.png")

            s.click_button("Sign Out")
            app.wait_for("return location.pathname === '/' && !!document.getElementById('eventId')")
            # Past the stand-ins' own line that prints it, the password reached no output.
            after = app.output().split("Sign in with", 1)[1].split("\n", 1)[1]
            self.assertNotIn(account[2], after)
        finally:
            app.stop()
        self.assert_all_stopped(data)


class StandInsTest(unittest.TestCase):
    def test_a_deployment_with_a_host_elsewhere_starts_nothing(self):
        local = {"backend_base_url": "http://127.0.0.1:1", "admin_api_base_url": "http://localhost:2",
                 "object_store_endpoint": "http://[::1]:3", "object_store_origin": "http://[::1]:3",
                 "website_url": "http://127.0.0.1:4"}
        for key, url in (("backend_base_url", "https://api.tessaly.example"),
                         ("object_store_origin", "https://*.r2.example.com"),
                         ("website_url", "http://192.168.1.10:8080")):
            with self.subTest(key), tempfile.NamedTemporaryFile("w", suffix=".json") as f:
                json.dump(dict(local, **{key: url}), f)
                f.flush()
                done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "scripts", "stand-ins"), f.name],
                                      capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 3, done.stderr)
                self.assertIn(f"{key} {url}", done.stdout)
                self.assertNotIn("ready", done.stdout)
                self.assertFalse(any(map(listening, (1, 3))))


class InstallTest(unittest.TestCase):
    def test_install_places_program_desktop_entry_and_icons(self):
        prefix = tempfile.mkdtemp(prefix="corvane-install-")
        try:
            subprocess.run(["cmake", "--install", BINARY_DIR, "--prefix", prefix], check=True, capture_output=True)
            self.assertTrue(os.access(os.path.join(prefix, "bin", "corvane"), os.X_OK))
            entry = os.path.join(prefix, "share", "applications", IDENTIFIER + ".desktop")
            checked = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
            self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
            with open(entry) as f:
                keys = dict(line.strip().split("=", 1) for line in f if "=" in line)
            self.assertEqual((keys["Exec"], keys["Icon"]), ("corvane", IDENTIFIER))
            for size in (32, 128, 256):
                icon = os.path.join(prefix, "share", "icons", "hicolor", f"{size}x{size}", "apps", IDENTIFIER + ".png")
                shape = subprocess.run(["identify", "-format", "%w %h %[channels]", icon],
                                       capture_output=True, text=True, check=True).stdout
                self.assertEqual(shape, f"{size} {size} srgba", icon)
            # With no deployment file named and none of the user's or the system's, the
            # installed program reads the default installed under its own prefix.
            env = {k: v for k, v in os.environ.items() if k != "CORVANE_DEPLOYMENT"}
            env.update(HOME=prefix, XDG_CONFIG_HOME=os.path.join(prefix, "config"),
                       XDG_CONFIG_DIRS=os.path.join(prefix, "no-system-config"),
                       XDG_DATA_HOME=os.path.join(prefix, "data"))
            checked = subprocess.run([os.path.join(prefix, "bin", "corvane"), "--check"], cwd=prefix, env=env,
                                     capture_output=True, text=True, timeout=120)
            self.assertEqual(checked.returncode, 0, checked.stderr)
            self.assertIn(os.path.join(prefix, "share", "corvane", "deployment.json"), checked.stdout)
        finally:
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
