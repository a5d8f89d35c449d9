"""The bridge between the page and the program under load, in the real program and its web view.

Answers that come late: a call that the backend holds past the time WebKit keeps its idle
script-message context (it drops it after 10 s without a message and makes a new one at the
next), answered after other calls went on in the new one, and then in a page that reloaded in
between and has a call of its own under the same id. Each answer reaches the promise of its
own call only, with its exact text, whatever characters the text holds.

Thousands of answers, small ones and ones of several MB, and the upload's events of hundreds of
files cross the bridge while the page moves between its screens, signs out and reloads with
calls in flight. Every call of a page that stays answers (a value or an error text); the calls
of a page that went away are dropped by the program without harm, and the program goes on
answering the next page. The upload signs in through the page against the fake backend, whose
upload credentials the S3 test ground accepts (as in page_compress_test).
"""
import contextlib
import json
import os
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


# Records each call's id (from the message the page posts) and each answer the host hands the
# page (page token, id), so that a test can tell an answer that reached this page from one meant
# for a page that went away.
RECORD_IDS = """
window.__ids = {posted: [], answered: []};
const channel = window.webkit.messageHandlers.corvane;
const post = channel.postMessage;
channel.postMessage = function (message) {
  const m = JSON.parse(message);
  window.__ids.posted.push([m.cmd, m.id, m.page]);
  return post.call(this, message);
};
const internals = window.__CORVANE_INTERNALS__;
const answer = internals.answer;
internals.answer = (token, id, text) => {
  window.__ids.answered.push([token, id]);
  return answer(token, id, text);
};
"""

# Starts a call and leaves it running; its outcome lands in window.__late[key].
START_CALL = """
const [key, cmd, args] = arguments;
window.__late = window.__late || {};
window.__late[key] = null;
window.__CORVANE__.invoke(cmd, args).then((v) => { window.__late[key] = {ok: true, value: v}; },
                                          (e) => { window.__late[key] = {ok: false, error: String(e)}; });
const posted = window.__ids.posted;
return posted[posted.length - 1];
"""

# File names whose answer text holds what a script's string literal cannot hold as it is.
AWKWARD_NAMES = ["it's.jpg", 'say "hi".jpg', "back\\slash.jpg", "line\u2028sep\u2029.jpg", "new\nline.jpg",
                 "tab\tname.jpg", "ünïcødé 😀.jpg", "<script>&amp;<!--.jpg", "\\'\\\\''.jpg"]
# WebKit drops its idle script-message context after 10 s without a message.
WEBKIT_CONTEXT_IDLE_S = 10


@contextlib.contextmanager
def telling_output(app):
    """A failure carries what the program wrote: it tells a crash or a sanitizer report from a
    slow answer."""
    try:
        yield
    except Exception as e:
        raise AssertionError(f"{e!r}\nprogram output:\n{app.output()[-6000:]}") from e


def backend_put(path, body):
    port = helpers.deployment_port("backend_base_url")
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(), method="PUT",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        r.read()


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
            with Corvane(data_home=os.path.join(self.tmp, "data")) as app, telling_output(app):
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
        finally:
            backend.terminate()
            backend.communicate(timeout=10)
            ground.stdin.close()
            ground.wait(10)
            ground.stdout.close()

    def test_late_answers_reach_their_own_call_with_their_exact_text(self):
        backend = signin.start_backend()
        try:
            # Two image lists the backend holds until released: 3 images and 5.
            for event, count in (("late-a", 3), ("late-b", 5)):
                backend_put(f"/__events/{event}", {"count": count, "pages": {"0": {"hold": True}}})
            names = os.path.join(self.tmp, "names")
            os.makedirs(names)
            for name in AWKWARD_NAMES:
                with open(os.path.join(names, name), "wb") as f:
                    f.write(b"\xff\xd8\xff")
            with Corvane(data_home=os.path.join(self.tmp, "data")) as app, telling_output(app):
                app.js(RECORD_IDS)
                # Call ids count from 1 in each page: a held call late in this page has an id
                # that the next page reaches with a few calls.
                for _ in range(60):
                    app.invoke("plugin:app|version")
                cmd, held_id, first_page = app.js(START_CALL, "a", "sync_download_images", {"eventId": "late-a"})
                self.assertEqual(cmd, "sync_download_images")

                # No message for longer than WebKit keeps its idle context: the next calls
                # run in a new one. This is the idle time itself, not a wait for an outcome.
                time.sleep(WEBKIT_CONTEXT_IDLE_S + 2)
                app.queue_dialog(names)
                self.assertEqual(app.invoke("plugin:dialog|open", {"options": {"directory": True, "recursive": True}}),
                                 {"ok": True, "value": names})
                listed = app.invoke("list_files", {"directory": names})
                self.assertTrue(listed["ok"], listed)
                self.assertEqual(sorted(os.path.basename(p) for p in listed["value"]["files"]), sorted(AWKWARD_NAMES))
                for name in AWKWARD_NAMES:
                    self.assertEqual(app.invoke(name), {"ok": False, "error": f"Command {name} not found"})

                # The page reloads with the held call in flight; the next page reaches the same
                # call id and holds a call of its own under it.
                app.js("location.reload()")
                app.wait_for("return document.readyState === 'complete' && !!window.__CORVANE__ && !window.__ids")
                app.js(RECORD_IDS)
                while app.js("return window.__ids.posted.length") == 0 or \
                        app.js("const p = window.__ids.posted; return p[p.length - 1][1]") < held_id - 1:
                    app.invoke("plugin:app|version")
                cmd, same_id, second_page = app.js(START_CALL, "b", "sync_download_images", {"eventId": "late-b"})
                self.assertEqual((cmd, same_id), ("sync_download_images", held_id))
                self.assertNotEqual(second_page, first_page)

                # The first page's answer comes to the page now shown, under the first page's
                # token, and leaves the call of the same id waiting.
                backend_put("/__release/late-a", {})
                app.wait_for(f"return window.__ids.answered.some(([t, id]) => t === {json.dumps(first_page)} && id === {held_id})")
                self.assertIsNone(app.js("return window.__late.b"))
                backend_put("/__release/late-b", {})
                app.wait_for("return !!window.__late.b")
                late = app.js("return window.__late.b")
                self.assertTrue(late["ok"], late)
                self.assertEqual(len(late["value"]), 5)
                self.assertNotIn("[ERROR]", app.output())
        finally:
            backend.terminate()
            backend.communicate(timeout=10)


if __name__ == "__main__":
    unittest.main()
