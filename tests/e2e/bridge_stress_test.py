"""The bridge between the page and the program under load, in the real program and its web view.

Thousands of answers, small ones and ones of several MB, and the upload's events of hundreds of
files cross the bridge while the page moves between its screens, signs out and reloads with
calls in flight. Every call of a page that stays answers (a value or an error text); the calls
of a page that went away are dropped by the program without harm, and the program goes on
answering the next page. The upload signs in through the page against the fake backend, whose
upload credentials the S3 test ground accepts (as in page_compress_test).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Corvane  # noqa: E402
import helpers  # noqa: E402
import page_compress_test as compress  # noqa: E402
import page_signin_test as signin  # noqa: E402

MIB = 1024 * 1024
PHOTOS = 300
BIG_READ = 4 * MIB
BIG_WRITE = 3 * MIB
SCREENS = ["/compress", "/history", "/settings", "/download", "/large-upload", "/heic-converter", "/help",
           "/upload"]

# Counts each upload event a listener of the page's own receives; the page's screens listen as well.
RECORD_EVENTS = """
const done = arguments[arguments.length - 1];
window.__stressEvents = {count: 0, uploaded: 0, wrong: []};
window.__CORVANE__.listen("upload-pipeline-progress", (e) => {
  const p = e.payload, seen = window.__stressEvents;
  seen.count++;
  if (typeof p.uploaded !== "number" || typeof p.stage !== "string") seen.wrong.push(JSON.stringify(p));
  else seen.uploaded = Math.max(seen.uploaded, p.uploaded);
}).then(() => done(true), (e) => done(String(e)));
"""

# One burst of calls: `rounds` rounds of `small` cheap calls of each kind (one answered on the main
# loop, one by a task), a read of the big file (an answer of several MB) and a write of a text of
# several MB; a sidebar link after each round moves the page to the next screen. With `await`, the
# script waits for every answer and answers what came back; otherwise it answers at once and
# leaves the calls in flight (the page is about to reload).
BURST = """
const done = arguments[arguments.length - 1];
const plan = arguments[0];
const api = window.__CORVANE__;
const out = {issued: 0, answered: 0, wrong: []};
const calls = [];
const expect = (promise, check, what) => {
  out.issued++;
  calls.push(promise.then(
    (v) => { if (check(v)) out.answered++; else out.wrong.push(what + ": " + String(v).slice(0, 200)); },
    (e) => out.wrong.push(what + " failed: " + String(e).slice(0, 200))));
};
const text = "x".repeat(plan.writeSize);
(async () => {
  for (let r = 0; r < plan.rounds; r++) {
    for (let i = 0; i < plan.small; i++) {
      expect(api.invoke("plugin:app|version"), (v) => v === plan.version, "version");
      expect(api.invoke("load_app_settings"), (v) => !!v && typeof v === "object", "settings");
    }
    expect(api.fs.readFile(plan.bigFile),
           (v) => v.length === plan.bigSize && v[0] === plan.firstByte && v[v.length - 1] === plan.lastByte, "read");
    expect(api.fs.writeTextFile(plan.writeFile, text), (v) => v === null, "write");
    const link = document.querySelector(`[data-testid=sidebar] a[href="${plan.screens[r % plan.screens.length]}"]`);
    if (link) link.click();
    if (plan.await) await calls[calls.length - 1];  // the page draws the new screen between rounds
  }
  if (plan.signOut) {
    const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Sign Out");
    if (!b) out.wrong.push("no Sign Out button");
    else b.click();
  }
  if (!plan.await) return done(out);
  await Promise.all(calls);
  done(out);
})();
"""


def make_photos(folder, count):
    """`count` small JPEGs with their own bytes each (a trailer after the image), so none is a
    duplicate of another."""
    os.makedirs(folder, exist_ok=True)
    ppm = b"P6 16 16 255\n" + bytes(range(256)) * 3
    jpeg = subprocess.run(["cjpeg", "-quality", "80"], input=ppm, capture_output=True, check=True).stdout
    for i in range(count):
        with open(os.path.join(folder, f"photo_{i:04d}.jpg"), "wb") as f:
            f.write(jpeg + f"copy-{i}".encode())
    return folder


class BridgeStressTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-e2e-bridge-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def plan(self, app, **changes):
        plan = {"rounds": 8, "small": 150, "await": True, "signOut": False, "screens": SCREENS,
                "version": app.invoke("plugin:app|version")["value"], "bigFile": self.big_file,
                "bigSize": BIG_READ, "firstByte": self.big[0], "lastByte": self.big[-1],
                "writeFile": os.path.join(self.files, "written.txt"), "writeSize": BIG_WRITE}
        plan.update(changes)
        return plan

    def assert_all_answered(self, out):
        self.assertEqual(out["wrong"], [])
        self.assertEqual(out["answered"], out["issued"])

    def test_answers_and_events_while_the_page_moves_signs_out_and_reloads(self):
        ground, ports = compress.start_ground()
        backend = signin.start_backend()
        try:
            compress.control(ports, "/bucket", {"name": compress.BUCKET})
            photos = make_photos(os.path.join(self.tmp, "shoot"), PHOTOS)
            self.files = os.path.join(self.tmp, "files")
            os.makedirs(self.files)
            self.big = os.urandom(BIG_READ)
            self.big_file = os.path.join(self.files, "big.bin")
            with open(self.big_file, "wb") as f:
                f.write(self.big)
            with Corvane(data_home=os.path.join(self.tmp, "data")) as app:
                try:
                    screen = compress.Screens(app)
                    page = signin.Page(app)
                    page.open_sign_in()
                    page.fill("100", "jane-doe", "secret1")
                    page.click_button("Sign In")
                    app.wait_for("return location.pathname === '/compress' && "
                                 "!!document.querySelector('[data-testid=sidebar] a[href=\"/upload\"]')")
                    # The page may read and write the files folder from now on.
                    app.queue_dialog(self.files)
                    self.assertEqual(app.invoke("plugin:dialog|open", {"options": {"directory": True, "recursive": True}}),
                                     {"ok": True, "value": self.files})
                    app.js("document.querySelector('[data-testid=sidebar] a[href=\"/upload\"]').click()")
                    screen.wait_page_text("Select and upload photos to your event folder")
                    screen.choose("Browse for Folder", photos)
                    screen.wait_text("[data-testid=upload-count]", f"{PHOTOS} photos")
                    self.assertEqual(app.js_async(RECORD_EVENTS), True)
                    screen.click("Start Upload")

                    # The page moves through every screen and signs out while the upload sends its
                    # events; every call it made answers.
                    self.assert_all_answered(app.js_async(BURST, self.plan(app, signOut=True)))
                    app.wait_for("return location.pathname === '/' && !!document.getElementById('eventId')")
                    app.wait_for_output("Streaming pipeline stages finished", timeout=120)
                    seen = app.js("return window.__stressEvents")
                    self.assertEqual(seen["wrong"], [])
                    self.assertGreaterEqual(seen["count"], PHOTOS)
                    self.assertEqual(seen["uploaded"], PHOTOS)
                    self.assertEqual(len(compress.stored_keys(ports, "100/jane-doe/shoot/")), PHOTOS)

                    # Reloads with calls in flight, large answers among them: the program drops the
                    # answers of the page that went away and answers the next page.
                    for generation in range(4):
                        app.js("window.__stressGeneration = arguments[0]", generation)
                        out = app.js_async(BURST, self.plan(app, rounds=2, small=400, screens=[], **{"await": False}))
                        self.assertEqual(out["issued"], 2 * (2 * 400 + 2))
                        app.js("location.reload()")
                        app.wait_for("return window.__stressGeneration === undefined && "
                                     "document.readyState === 'complete' && !!window.__CORVANE__")
                    self.assert_all_answered(app.js_async(BURST, self.plan(app, rounds=2, screens=[])))
                    with open(os.path.join(self.files, "written.txt")) as f:
                        self.assertEqual(len(f.read()), BIG_WRITE)
                    self.assertNotIn("[ERROR]", app.output())
                except Exception as e:
                    # What the program wrote tells a crash or a sanitizer report from a slow answer.
                    raise AssertionError(f"{e!r}\nprogram output:\n{app.output()[-6000:]}") from e
        finally:
            backend.terminate()
            backend.communicate(timeout=10)
            ground.stdin.close()
            ground.wait(10)
            ground.stdout.close()


if __name__ == "__main__":
    unittest.main()
