"""The window, the page under its security policy, the invoke bridge and the permission set,
checked on the real program in its web view."""
import base64
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import ARTIFACTS, BINARY_DIR, Corvane, WebDriverError, free_port  # noqa: E402
import helpers  # noqa: E402


PAGE_READY = "return document.readyState === 'complete' && !!document.querySelector('#root > *')"
# Rounds of a page confirm polled at once.
ROUNDS = 20


def x_windows():
    """(title, width, height) of every named top-level window on the X display."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return [(m.group(1), int(m.group(2)), int(m.group(3)))
            for m in re.finditer(r'0x[0-9a-f]+ "([^"]*)":.*?\s(\d+)x(\d+)\+', out)]


def pixels(png, fx):
    """How many pixels of the image, read as HSL (r hue, g saturation, b lightness), meet `fx`."""
    return float(subprocess.run(["convert", png, "-colorspace", "HSL", "-fx", f"({fx}) ? 1 : 0",
                                 "-format", "%[fx:mean*w*h]", "info:"],
                                capture_output=True, text=True, check=True).stdout)


COLOURED = "g > 0.5 && b > 0.2 && b < 0.8"
DARK = "b < 0.3"


def shoot_window(title, name, drawn, timeout=60):
    """A PNG of the top-level window `title` among the e2e artifacts, once `drawn(png)` holds
    (the window is drawn after it is mapped)."""
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)

    def shot():
        out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
        m = re.search(r'(0x[0-9a-f]+) "%s":.*?\s(\d+)x(\d+)\+' % re.escape(title), out)
        return m and int(m.group(2)) > 10 and subprocess.run(
            ["import", "-window", m.group(1), path], capture_output=True, timeout=30).returncode == 0 and drawn(path)
    helpers.wait_until(shot, timeout, f"no drawn window {title!r}")
    return path



def release_pipe(path):
    """Lets a program that waits to read the pipe `path` go on: it reads an empty queue (a
    cancelled dialog) and then writes a plain file in the pipe's place."""
    try:
        pipe = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        pipe = None  # nobody reads it
    with open(path + ".plain", "w"):
        pass
    os.replace(path + ".plain", path)
    if pipe is not None:
        os.close(pipe)

class MessageBoxLookTest(unittest.TestCase):
    """The program's own message boxes as the person sees them (no scripted answers)."""

    def test_a_box_shows_its_emoji_in_colour(self):
        if "Noto Color Emoji" not in subprocess.run(["fc-list", ":", "family"], capture_output=True, text=True).stdout:
            self.skipTest("no colour emoji font installed (fonts-noto-color-emoji)")
        with Corvane(env={"CORVANE_TEST_DIALOGS": ""}) as app:
            app.wait_for(PAGE_READY)
            # The box waits for its OK, which nobody presses: the program ends with it open.
            app.js("window.__CORVANE__.dialog.message(arguments[0], {title: 'Compression Summary', kind: 'info'})",
                   "🎉 Compression Complete!\n\n📊 Summary:\n⚠️ ❌ ⏹️")
            # The emoji are drawn in their colours; without the font they are grey boxes, and
            # the box has no other colour.
            shot = shoot_window("Compression Summary", "message-box-emoji.png", lambda png: pixels(png, COLOURED) > 200)
            self.assertGreater(pixels(shot, DARK), 100, shot)


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Corvane()
        cls.app.start()
        cls.files = tempfile.mkdtemp(prefix="corvane-e2e-files-")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.files, ignore_errors=True)

    def setUp(self):
        # Each test starts on the sign-in screen (a test before may have left it for a route).
        if self.app.url() != "app://localhost/":
            self.app.navigate("app://localhost/")
        self.app.wait_for("return !!document.getElementById('eventId')")

    def test_window_shows_the_page(self):
        # The window's title is the program's own; the page's <title> stays the document's.
        self.assertIn(("Corvane", 900, 700), x_windows())
        self.assertEqual(self.app.title(), "Tessaly Corvane | Tessaly Labs")
        rect = self.app.window_rect()
        self.assertEqual((rect["width"], rect["height"]), (900, 700))
        # The page's own script rendered the sign-in screen under the policy, its image included.
        self.app.wait_for("const i = document.querySelector('img[alt=\"Tessaly Labs\"]');"
                          "return !!i && i.complete && i.naturalWidth > 0")
        shot = self.app.screenshot("window.png")
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        if shutil.which("import"):
            subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, "screen.png")], check=False)

    def test_application_commands(self):
        # Read as JSON text in the page: the driver's own serialisation does not keep key order.
        text = self.app.js_async("const done = arguments[0];"
                                 "window.__CORVANE__.invoke('get_system_info', {})"
                                 ".then(v => done(JSON.stringify(v)), e => done('error: ' + e));")
        info = json.loads(text)
        self.assertEqual(list(info.keys()), ["cpu_cores", "max_concurrent_operations", "cleanup_retention_days"])
        self.assertEqual(info["cleanup_retention_days"], 30)
        self.assertEqual(info["cpu_cores"], os.cpu_count())
        self.assertEqual(self.app.invoke("no_such_command"), {"ok": False, "error": "Command no_such_command not found"})
        # The dispatcher's own argument check reaches the page unchanged.
        bad = self.app.invoke("reveal_file_in_explorer", {})
        self.assertFalse(bad["ok"])
        self.assertIn("missing required key filePath", bad["error"])
        gone = self.app.invoke("reveal_file_in_explorer", {"filePath": "/nonexistent/dir/x.jpg"})
        self.assertEqual(gone, {"ok": False, "error": "Path does not exist: /nonexistent/dir/x.jpg"})

    def test_facility_grants(self):
        self.assertEqual(self.app.invoke("plugin:app|version"), {"ok": True, "value": "1.0.0"})
        for key in ["plugin:fs|remove", "plugin:fs|write_file", "plugin:store|get", "plugin:window|set_title",
                    "plugin:app|name"]:
            self.assertEqual(self.app.invoke(key, {}), {"ok": False, "error": f"Command {key} not allowed by ACL"})
        self.assertEqual(self.app.invoke("plugin:nosuch|thing"), {"ok": False, "error": "Command plugin:nosuch|thing not found"})

    def test_fs_scope_follows_picked_paths(self):
        picked = os.path.join(self.files, "picked")
        os.makedirs(os.path.join(picked, "sub"))
        with open(os.path.join(picked, "sub", "deep.heic"), "wb") as f:
            f.write(bytes(range(256)))
        with open(os.path.join(self.files, "secret.txt"), "w") as f:
            f.write("outside")
        os.symlink(os.path.join(self.files, "secret.txt"), os.path.join(picked, "link.txt"))

        outside = os.path.join(self.files, "secret.txt")
        self.assertEqual(self.app.invoke("plugin:fs|read_file", {"path": outside}),
                         {"ok": False, "error": f"forbidden path: {outside}"})
        # Cancelled picker: null, nothing enters the scope.
        self.app.queue_dialog(None)
        self.assertEqual(self.app.invoke("plugin:dialog|open", {"options": {"directory": True}}), {"ok": True, "value": None})

        self.app.queue_dialog(picked)
        self.assertEqual(self.app.invoke("plugin:dialog|open", {"options": {"directory": True, "recursive": True,
                                                                           "title": "Input folder"}}),
                         {"ok": True, "value": picked})
        got = self.app.js_async(
            "const done = arguments[1];"
            "window.__CORVANE__.fs.readFile(arguments[0]).then(b => done(Array.from(b)), e => done(String(e)));",
            os.path.join(picked, "sub", "deep.heic"))
        self.assertEqual(got, list(range(256)))
        for escape in [os.path.join(picked, "..", "secret.txt"), os.path.join(picked, "link.txt")]:
            self.assertEqual(self.app.invoke("plugin:fs|read_file", {"path": escape}),
                             {"ok": False, "error": f"forbidden path: {escape}"})
        self.assertIn({"dialog": "open", "title": "Input folder", "directory": True, "multiple": False},
                      self.app.seen_dialogs())

        # A report written to the path chosen in a save dialog; nowhere else.
        report = os.path.join(self.files, "report.csv")
        self.app.queue_dialog(report)
        self.assertEqual(self.app.invoke("plugin:dialog|save", {"options": {"defaultPath": "report.csv"}}),
                         {"ok": True, "value": report})
        ok = self.app.js_async("const done = arguments[2];"
                               "window.__CORVANE__.fs.writeTextFile(arguments[0], arguments[1])"
                               ".then(() => done('ok'), e => done(String(e)));", report, "a,b\n1,2\n")
        self.assertEqual(ok, "ok")
        with open(report) as f:
            self.assertEqual(f.read(), "a,b\n1,2\n")
        other = os.path.join(self.files, "other.csv")
        self.assertEqual(self.app.invoke("plugin:fs|write_text_file", {"path": other, "contents": "x"}),
                         {"ok": False, "error": f"forbidden path: {other}"})
        self.assertFalse(os.path.exists(other))

    def test_byte_arrays_in_args_arrive_as_their_bytes(self):
        # A Uint8Array or ArrayBuffer inside `args` goes out as the JSON array of its values;
        # the command writes exactly those bytes. Every byte value, a large array, an empty one.
        cases = {"all.bin": "Uint8Array.from({length: 256}, (_, i) => i)",
                 "large.bin": "Uint8Array.from({length: 300001}, (_, i) => (i * 7919) % 256)",
                 "buffer.bin": "Uint8Array.from([0, 9, 10, 99, 100, 255]).buffer",
                 "view.bin": "Uint8Array.from([5, 6, 7, 8]).subarray(1, 3)",
                 "empty.bin": "new Uint8Array(0)"}
        for name, make in cases.items():
            got = self.app.js_async(
                "const done = arguments[1];"
                f"window.__CORVANE__.invoke('save_heic_converted_file', {{outputFolder: arguments[0],"
                f" relativePath: '', fileName: '{name}', data: {make}}}).then(done, e => done('error: ' + e));",
                self.files)
            self.assertEqual(got, os.path.join(self.files, name))
        with open(os.path.join(self.files, "all.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes(range(256)))
        with open(os.path.join(self.files, "large.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes((i * 7919) % 256 for i in range(300001)))
        for name, data in [("buffer.bin", bytes([0, 9, 10, 99, 100, 255])), ("view.bin", bytes([6, 7])),
                           ("empty.bin", b"")]:
            with open(os.path.join(self.files, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        # Text that looks like the writer's stand-in for a byte array stays the text it was.
        text = "\u0000corvane-bytes\u00000"
        got = self.app.js_async(
            "const done = arguments[1];"
            "window.__CORVANE__.invoke('plugin:dialog|message', {message: arguments[0], title: 'Bytes',"
            " kind: 'info', data: new Uint8Array([1, 2])}).then(done, e => done('error: ' + e));", text)
        self.assertIsNone(got)
        self.assertIn({"dialog": "message", "title": "Bytes", "message": text, "kind": "info"}, self.app.seen_dialogs())

    def test_message_box(self):
        r = self.app.js_async("const done = arguments[0];"
                              "window.__CORVANE__.dialog.message('Upload complete', {title: 'Done', kind: 'warning'})"
                              ".then(v => done({v}), e => done({e: String(e)}));")
        self.assertEqual(r, {"v": None})
        self.assertIn({"dialog": "message", "title": "Done", "message": "Upload complete", "kind": "warning"},
                      self.app.seen_dialogs())

    def test_page_confirm_and_alert_are_the_programs_boxes(self):
        # OK for the first question; the empty queue answers the second with Cancel. The page's
        # script asks after this call has answered, and the test waits for the three boxes
        # without talking to the page.
        seen = len(self.app.seen_dialogs())
        self.app.queue_dialog(True)
        with self.app.page_dialogs(3):
            self.app.js("window.__e2eAnswers = [];"
                        "setTimeout(() => { __e2eAnswers.push(confirm('Reset everything?'), confirm('Really?'));"
                        " alert('All reset'); __e2eAnswers.push('closed'); }, 0);")
        self.assertEqual(self.app.js("return window.__e2eAnswers"), [True, False, "closed"])
        page_boxes = [d for d in self.app.seen_dialogs()[seen:]
                      if d["dialog"] == "confirm" or d.get("message") == "All reset"]
        self.assertEqual(page_boxes, [
            {"dialog": "confirm", "title": "Corvane", "message": "Reset everything?", "answer": True},
            {"dialog": "confirm", "title": "Corvane", "message": "Really?", "answer": False},
            {"dialog": "message", "title": "Corvane", "message": "All reset", "kind": "info"},
        ])

    def test_a_page_box_keeps_the_programs_answer_while_the_test_asks_the_page(self):
        # Each round asks a confirm with OK queued and polls the page at once, as a wait does:
        # polls meet the box opening, open and closing. The driver leaves the box to the
        # program: the page gets the queued OK every time, and no poll fails.
        seen = len(self.app.seen_dialogs())
        answers = []
        for i in range(ROUNDS):
            self.app.queue_dialog(True)
            self.app.js("window.__e2eConfirmed = undefined;"
                        "setTimeout(() => { window.__e2eConfirmed = confirm(arguments[0]); }, 0);", f"Round {i}?")
            answers.append(helpers.wait_until(
                lambda: self.app.js("return window.__e2eConfirmed !== undefined && [window.__e2eConfirmed]"),
                60, f"round {i}: the page's confirm never answered"))
        self.assertEqual(answers, [[True]] * ROUNDS)
        self.assertEqual([(d["message"], d["answer"]) for d in self.app.seen_dialogs()[seen:]],
                         [(f"Round {i}?", True) for i in range(ROUNDS)])

    def test_a_script_that_meets_an_open_page_box_runs_once_the_program_has_answered(self):
        # The queue is a pipe: the program's answer waits on it, so the box stays open until
        # the test writes one.
        with Corvane() as app:
            app.wait_for(PAGE_READY)
            os.remove(app.dialog_queue)
            os.mkfifo(app.dialog_queue)
            met = threading.Event()
            request = app._request

            def watched(method, path, body=None, timeout=60):
                try:
                    return request(method, path, body, timeout)
                except WebDriverError as e:
                    if path.endswith("/execute/sync") and "unexpected alert open" in str(e):
                        met.set()
                    raise
            app._request = watched
            app.js("window.__e2eConfirmed = undefined;"
                   "setTimeout(() => { window.__e2eConfirmed = confirm('Hold on?'); }, 0);")
            answered = False
            try:
                helpers.wait_until(app.prompt_open, 60, "the page's confirm never opened")
                read = []
                poll = threading.Thread(target=lambda: read.append(app.js("return [window.__e2eConfirmed]")))
                poll.start()
                self.assertTrue(met.wait(60), "the script never met the open box")
                self.assertTrue(app.prompt_open(), "the driver closed the program's box")
                # The answer: OK, through the pipe; the program then empties the queue, which
                # it writes through the pipe as well.
                with open(app.dialog_queue, "w") as f:
                    f.write("true\n")
                answered = True
                with open(app.dialog_queue) as f:
                    self.assertEqual(f.read(), "")
                poll.join(60)
                self.assertEqual(read, [[True]])
                self.assertEqual(app.seen_dialogs()[-1],
                                 {"dialog": "confirm", "title": "Corvane", "message": "Hold on?", "answer": True})
            finally:
                if not answered:
                    release_pipe(app.dialog_queue)

    def test_route_reload_serves_the_document_with_its_policy(self):
        self.app.navigate("app://localhost/history")
        self.app.wait_for(PAGE_READY)
        self.assertEqual(self.app.url(), "app://localhost/history")
        # The route's screen came up, and its script reached the native side for the version.
        self.app.wait_for("const s = document.querySelector('[data-testid=sidebar]');"
                          "return !!s && s.textContent.includes('v1.0.0')")
        self.assertEqual(self.app.js("return document.querySelector('[data-testid=header-title]').textContent"),
                         "History")
        self.assertIn(("Corvane", 900, 700), x_windows())
        policy = self.app.js_async(
            "const done = arguments[0];"
            "fetch('/history').then(r => done([r.headers.get('content-type'), r.headers.get('content-security-policy')]),"
            " e => done(String(e)));")
        self.assertEqual(policy[0], "text/html")
        self.assertIn("default-src 'self'", policy[1])
        # One hash per script file of the build (the page's bundle, the HEIC decoder's worker),
        # then the empty script's.
        self.assertRegex(policy[1], r"script-src 'self'( 'sha256-[A-Za-z0-9+/=]+'){2} 'sha256-47DEQpj8HBSa\+/TImW\+5JCeuQeRkm5NMpJWZG3hSuFU='")
        # A script file is sent without a policy; a missing script path gets the document.
        script = self.app.js("return document.querySelector('script[src]').getAttribute('src')")
        self.assertRegex(script, r"^/assets/[^/]+\.js$")
        headers = self.app.js_async(
            "const done = arguments[1];"
            "Promise.all([arguments[0], '/assets/missing.js'].map(p => fetch(p)"
            ".then(r => [r.headers.get('content-type'), r.headers.get('content-security-policy')])))"
            ".then(done, e => done(String(e)));", script)
        self.assertEqual(headers, [["text/javascript", None], ["text/html", policy[1]]])

    def test_inline_script_is_refused(self):
        result = self.app.js_async(
            "const done = arguments[0];"
            "const violations = [];"
            # An allowed inline script runs as it is added; the refusal's report comes later.
            "document.addEventListener('securitypolicyviolation', e => {"
            "  violations.push(e.violatedDirective);"
            "  if (e.violatedDirective.startsWith('script-src')) done({ran: window.__inlineRan === true, violations});"
            "});"
            "const s = document.createElement('script');"
            "s.textContent = 'window.__inlineRan = true;';"
            "document.body.appendChild(s);")
        self.assertFalse(result["ran"])
        self.assertTrue(any(v.startswith("script-src") for v in result["violations"]), result)

    def test_other_origins_stay_out(self):
        # A port the web view does not refuse by itself (as it does 9, "discard"), so the
        # navigation comes to the program's policy, whose refusal is logged; the same document stays.
        elsewhere = f"http://127.0.0.1:{free_port()}/elsewhere"
        self.app.js("window.__before = true; location.href = arguments[0];", elsewhere)
        self.app.wait_for_output(f"Refused navigation to {elsewhere}")
        self.assertTrue(self.app.url().startswith("app://localhost/"))
        self.assertTrue(self.app.js("return window.__before === true"))
        blocked = self.app.js_async(
            "const done = arguments[0];"
            "fetch('https://example.invalid/').then(() => done('fetched'), e => done('refused'));")
        self.assertEqual(blocked, "refused")


class StorageTest(unittest.TestCase):
    def test_local_storage_survives_a_restart(self):
        data = tempfile.mkdtemp(prefix="corvane-e2e-data-")
        try:
            with Corvane(data_home=data) as app:
                app.js("localStorage.setItem('loginCredentials', JSON.stringify({eventId: 'e-1'}));")
            with Corvane(data_home=data) as app:
                self.assertEqual(json.loads(app.js("return localStorage.getItem('loginCredentials')")), {"eventId": "e-1"})
            self.assertTrue(os.path.isdir(os.path.join(data, "com.tessalylabs.corvane", "webview")))
        finally:
            shutil.rmtree(data, ignore_errors=True)


# Starts the program as a script's background job does: in its own process group with SIGINT
# ignored (the program's web processes take the default back). Ctrl+C on that group reaches
# every process of it. Writes its process id, the program's, to the file named first.
LAUNCH_IGNORING_SIGINT = """import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
os.setpgid(0, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(os.getpid()))
os.execv(sys.argv[2], sys.argv[2:])
"""


class EndTest(unittest.TestCase):
    def test_ctrl_c_ends_the_program_without_an_error(self):
        tmp = tempfile.mkdtemp(prefix="corvane-e2e-end-")
        try:
            pid_file = os.path.join(tmp, "pid")
            launcher = os.path.join(tmp, "launch")
            with open(launcher, "w") as f:
                f.write(f"#!/bin/sh\nexec {sys.executable} -c '{LAUNCH_IGNORING_SIGINT}' {pid_file} "
                        f"{os.path.realpath(os.path.join(BINARY_DIR, 'corvane'))} \"$@\"\n")
            os.chmod(launcher, 0o755)
            with Corvane(binary=launcher) as app:
                with open(pid_file) as f:
                    pid = int(f.read())
                # The process's descriptor turns readable when it ends: its end is awaited, not polled.
                ended = os.pidfd_open(pid)
                try:
                    os.killpg(pid, signal.SIGINT)
                    if not select.select([ended], [], [], 60)[0]:
                        self.fail("the program outlived Ctrl+C:\n" + app.output()[-2000:])
                finally:
                    os.close(ended)
                self.assertNotIn("[ERROR]", app.output())
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
