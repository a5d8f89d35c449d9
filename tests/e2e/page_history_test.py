"""The history, session detail and settings screens in the real program and its web view.

The history database is filled by real runs of the native commands (a compression run and a
HEIC conversion record set) and, for scale, by one upload session of 100,000 file records
written into "metadata.db" at test time. The test prints the figures of the large session:
the native answer, the time to the first rows drawn, and the slowest of 50 scroll steps.
"""
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from harness import Corvane  # noqa: E402
from helpers import sample_folder  # noqa: E402

BUNDLE = "com.tessalylabs.corvane"
SCALE_ROWS = 100_000
EVENT_ID = "E2E-77"
SETTINGS_MESSAGE = "[data-testid=settings-message]"
IN_USE = "Failed to reset database: Failed to delete database: the database is in use by another operation of this program"


def sample_photos():
    """Real camera photos from the shared sample folder."""
    folder = os.path.join(sample_folder(), "phone")
    photos = sorted(os.path.join(folder, n) for n in os.listdir(folder))
    if not photos:
        raise unittest.SkipTest("no sample photos")
    return photos


def make_photo_folder(folder, copies):
    """`copies` distinct JPEGs: the sample photos with a different trailer each, so every file
    has its own digest and none counts as already compressed."""
    os.makedirs(folder, exist_ok=True)
    photos = sample_photos()
    for i in range(copies):
        with open(photos[i % len(photos)], "rb") as f:
            data = f.read()
        with open(os.path.join(folder, f"photo_{i:03d}.jpg"), "wb") as f:
            f.write(data + f"copy-{i}".encode())
    return folder


class Screen:
    """Element helpers over the harness's WebDriver session."""

    def __init__(self, app):
        self.app = app

    def element(self, using, value):
        found = self.app._request("POST", self.app._s("/element"), {"using": using, "value": value})
        return next(iter(found.values()))

    def click_button(self, text):
        """Clicks the button once it is enabled, from a task of the page's own: the script call
        returns before a confirmation box that the click opens holds the page (see
        press_and_confirm). (A WebDriver click aims at the button's place on the screen, which a
        message line appearing or going away can move between the aim and the click.)"""
        find = (f"const b = document.evaluate({json.dumps(f'//button[normalize-space()={json.dumps(text)}]')},"
                " document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;")
        self.app.wait_for(find + " return !!b && !b.disabled")
        self.app.js(find + " setTimeout(() => b.click(), 0)")

    def type(self, css, text):
        el = self.element("css selector", css)
        self.app._request("POST", self.app._s(f"/element/{el}/value"), {"text": text})

    def press_and_confirm(self, text):
        """Clicks the button, whose confirmation box (the program's own) is answered OK, and
        returns once the box is closed: the page is not talked to while it is open."""
        self.app.queue_dialog(True)
        with self.app.page_dialogs(1):
            self.click_button(text)

    def last_confirmation(self):
        """The text of the last confirmation box the page asked."""
        asked = [d for d in self.app.seen_dialogs() if d["dialog"] == "confirm"]
        return asked[-1]["message"] if asked else None

    def text(self, css):
        return self.app.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)

    def wait_text(self, css, text, timeout=60, read=None):
        """Waits until the element `css` shows `text`. `read` (a script's body) is run in the
        same step, and what it returns is answered: what the screen showed along with the text."""
        return self.app.wait_for(f"const e = document.querySelector({json.dumps(css)});"
                                 f"if (!e || e.textContent !== {json.dumps(text)}) return false;"
                                 f"return [(() => {{ {read or 'return null'} }})()]", timeout=timeout)[0]

    def wait_page_text(self, text, timeout=60):
        self.app.wait_for(f"return document.body.innerText.includes({json.dumps(text)})", timeout=timeout)

    def open(self, path):
        self.app.navigate(f"app://localhost{path}")
        self.app.wait_for("return document.readyState === 'complete' && !!document.getElementById('root').children.length")

    def set_slider(self, element_id, value):
        # React follows the value setter of the element's prototype and the input event.
        self.app.js("const e = document.getElementById(arguments[0]);"
                    "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, String(arguments[1]));"
                    "e.dispatchEvent(new Event('input', {bubbles: true}));", element_id, value)

    def wait_dialog(self, count, timeout=60):
        deadline = time.time() + timeout
        while len(self.app.seen_dialogs()) < count:
            if time.time() > deadline:
                raise TimeoutError(f"fewer than {count} dialogs: {self.app.seen_dialogs()}")
            time.sleep(0.1)
        return self.app.seen_dialogs()[count - 1]


def ok(answer):
    if not answer["ok"]:
        raise AssertionError(answer["error"])
    return answer["value"]


def db_path(app):
    return os.path.join(app.data_home, BUNDLE, "metadata.db")


def insert_scale_session(path, session_id, sources):
    """One upload session of SCALE_ROWS file records: failed rows for the `sources` (plus two
    that no longer exist), a few skipped ones and successes for the rest."""
    failed = list(sources) + ["/gone/away/lost_1.jpg", "/gone/away/lost_2.jpg"]
    skipped = [f"/shoot/skip/skip_{i}.jpg" for i in range(3)]
    start = int(time.time()) - 3600
    rows = []
    for i in range(SCALE_ROWS):
        if i < len(failed):
            p, status, reason, err = failed[i], "failed", None, f"Upload failed: HTTP 500 for part {i}"
        elif i < len(failed) + len(skipped):
            p, status, reason, err = skipped[i - len(failed)], "skipped", "Already uploaded", None
        else:
            p, status, reason, err = f"/shoot/day{i % 7}/IMG_{i:06d}.jpg", "success", None, None
        rows.append((session_id, os.path.basename(p), p, status, reason, err, 1000 + i, None, start + i // 1000))
    con = sqlite3.connect(path)
    con.execute("PRAGMA foreign_keys = ON")
    with con:
        con.execute("INSERT INTO operation_sessions (session_id, operation_type, event_id, start_timestamp, "
                    "end_timestamp, status, total_files, successful_files, failed_files, skipped_files, "
                    "input_folder, output_folder, config, metadata) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                    (session_id, "upload", EVENT_ID, start, start + 125, "completed", SCALE_ROWS,
                     SCALE_ROWS - len(failed) - len(skipped), len(failed), len(skipped), "/shoot", None, None, None))
        con.executemany("INSERT INTO operation_files (session_id, file_name, file_path, status, reason, "
                        "error_message, original_size, processed_size, timestamp) VALUES (?,?,?,?,?,?,?,?,?)", rows)
    con.close()
    return len(failed), len(skipped)


FIRST_ROWS = """
const [id, done] = [arguments[0], arguments[arguments.length - 1]];
performance.clearMarks();
const card = document.querySelector(`[data-session-id="${id}"]`);
const t0 = performance.now();
card.click();
const check = () => {
  if (document.querySelector('[data-testid=file-row]')) {
    const t1 = performance.now();
    const mark = performance.getEntriesByName('session-files-arrived').pop();
    done({total: t1 - t0, afterData: mark ? t1 - mark.startTime : null});
  } else requestAnimationFrame(check);
};
requestAnimationFrame(check);
"""

# One step as the user sees it: from setting the scroll position (in a task of its own, as a
# wheel or key event comes) to the end of the first frame that shows the row at the new top,
# layout and painting included (the first task after that frame's animation callbacks runs
# once the frame is drawn). Each step also records the time spent in the page's scroll
# handler (drawing the new rows into the document) and the time from that frame's start to
# its end (style, layout, painting).
SCROLL = """
const done = arguments[arguments.length - 1];
const box = document.querySelector('[data-testid=file-scroll]');
const frame = () => new Promise((r) => requestAnimationFrame(r));
const task = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); });
let handlerStart = 0, handlerEnd = 0;
const capture = () => { if (!handlerStart) handlerStart = performance.now(); };
const after = () => { handlerEnd = performance.now(); };
window.addEventListener('scroll', capture, {capture: true});
box.addEventListener('scroll', after);
(async () => {
  const max = box.scrollHeight - box.clientHeight;
  const steps = [], handler = [], drawing = [];
  await frame();
  await task();
  for (let i = 1; i <= 50; i++) {
    const top = Math.round((max * i) / 50);
    const want = Math.floor(top / 52);
    handlerStart = handlerEnd = 0;
    const t0 = performance.now();
    box.scrollTop = top;
    // The frame that shows the row at the new top (for at most 5 s), then its end.
    let frameStart = t0;
    do { await frame(); frameStart = performance.now(); }
    while (!box.querySelector(`[data-index="${want}"]`) && frameStart - t0 < 5000);
    await task();
    const t1 = performance.now();
    steps.push(t1 - t0);
    handler.push(handlerEnd - handlerStart);
    drawing.push(t1 - frameStart);
    // A pause between steps, as between a user's wheel turns.
    await new Promise((r) => setTimeout(r, 30));
  }
  window.removeEventListener('scroll', capture, {capture: true});
  box.removeEventListener('scroll', after);
  const drawn = box.querySelectorAll('[data-testid=file-row]');
  done({steps, handler, drawing, last: drawn[drawn.length - 1].dataset.index, drawn: drawn.length,
        height: box.clientHeight + 2});
})();
"""

TIMED_INVOKE = """
const [cmd, args, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const t0 = performance.now();
window.__CORVANE__.invoke(cmd, args).then(
  (v) => done({ms: performance.now() - t0, n: Array.isArray(v) ? v.length : 1}),
  (e) => done({ms: performance.now() - t0, error: String(e)}));
"""


def figure(name, value, goal):
    verdict = "meets" if value < goal else "MISSES"
    load = os.getloadavg()[0]
    print(f"PERF {name}: {value:.1f} ms (goal below {goal} ms: {verdict}; machine load {load:.1f} "
          f"on {os.cpu_count()} processors)", flush=True)


class HistoryScreensTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-e2e-history-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def heic_record_set(self, app):
        """A HEIC conversion run as the page books it: a session, two records, the result."""
        session = ok(app.invoke("start_heic_conversion_session", {
            "inputFolder": "/shoot/heic", "outputFolder": "/shoot/heic-out", "config": "{}", "totalFiles": 2}))
        now = int(time.time())
        for name, success in (("a.heic", True), ("b.heic", False)):
            ok(app.invoke("record_heic_conversion", {"record": {
                "id": str(uuid.uuid4()), "input_folder": "/shoot/heic", "output_folder": "/shoot/heic-out",
                "input_file_path": f"/shoot/heic/{name}", "output_file_path": f"/shoot/heic-out/{name}.jpg",
                "input_size": 2000, "output_size": 1500 if success else None, "timestamp": now,
                "success": success, "error_message": None if success else "decode error"}}))
        ok(app.invoke("complete_heic_conversion_session", {"sessionId": session, "result": {
            "total_files": 2, "successful": 1, "failed": 1, "skipped": 0,
            "total_input_size": 4000, "total_output_size": 1500}}))
        return session

    def compression_run(self, app, folder, out):
        discovery = ok(app.invoke("discover_files", {"directory": folder}))
        return ok(app.invoke("compress_folder_fast", {"fileDiscovery": discovery, "outputFolder": out}))

    def test_history_and_the_large_session(self):
        with Corvane(data_home=os.path.join(self.tmp, "data")) as app:
            screen = Screen(app)
            result = self.compression_run(app, make_photo_folder(os.path.join(self.tmp, "in"), 3),
                                          os.path.join(self.tmp, "out"))
            self.assertEqual(result["successful"], 3)
            heic = self.heic_record_set(app)

            # Failed originals to collect: two share a name, one name is already in the folder.
            sources = []
            for sub, name in (("a", "dup.jpg"), ("b", "dup.jpg"), ("a", "keep.jpg"), ("c", "one.jpg")):
                os.makedirs(os.path.join(self.tmp, "src", sub), exist_ok=True)
                path = os.path.join(self.tmp, "src", sub, name)
                with open(path, "w") as f:
                    f.write(f"{sub}/{name}")
                sources.append(path)
            big = str(uuid.uuid4())
            n_failed, n_skipped = insert_scale_session(db_path(app), big, sources)

            compression = ok(app.invoke("get_history_sessions", {"operationType": "compression"}))
            self.assertEqual(len(compression), 1)
            compressed = compression[0]["session_id"]
            screen.open("/history")
            # The screen lists twice on opening (a spinner in between): the cards as one look saw them.
            shown = app.wait_for("const cards = [...document.querySelectorAll('[data-testid=session-card]')];"
                                 "return cards.length === 3 && cards.map(c => [c.dataset.sessionId, c.textContent])")
            ids = [i for i, _ in shown]
            # The compression run and the HEIC run may start within one second: either comes first.
            self.assertEqual((sorted(ids[:2]), ids[2]), (sorted([heic, compressed]), big))
            self.assertIn("HEIC Conversion", dict(shown)[heic])
            self.assertIn("2m 5s", dict(shown)[big])
            # The compression run is a session of its own type.
            screen.click_button("Compression")
            app.wait_for("return document.querySelectorAll('[data-testid=session-card]').length === 1 && "
                         f"!!document.querySelector(\"[data-session-id='{compressed}']\")")
            screen.click_button("Upload")
            # The event ids come once the opening's repair has answered; the list only grows.
            self.assertEqual(app.wait_for("const ids = [...document.querySelectorAll('#history-event option')]"
                                          ".map(o => o.value); return ids.length > 1 && ids"), ["", EVENT_ID])
            app.wait_for("return document.querySelectorAll('[data-testid=session-card]').length === 1")
            app.screenshot("page-history.png")

            files = app.js_async(TIMED_INVOKE, "get_session_files", {"sessionId": big, "statusFilter": None})
            details = app.js_async(TIMED_INVOKE, "get_session_details", {"sessionId": big})
            self.assertEqual(files.get("n"), SCALE_ROWS, files)
            # A figure without a goal: besides the native answer it holds WebKit's hand-over of a
            # text of about 25 MB to the page (bench/history_bench times the native side alone).
            print(f"PERF get_session_files answer, {SCALE_ROWS} rows, as the page receives it: "
                  f"{files['ms']:.1f} ms", flush=True)
            figure("native get_session_details answer", details["ms"], 1000)

            first = app.js_async(FIRST_ROWS, big)
            figure("first rows drawn after the records arrived", first["afterData"], 500)
            print(f"PERF opening the session to first rows drawn: {first['total']:.1f} ms", flush=True)
            # Counts carry the web view's own digit grouping.
            scale = app.js("return arguments[0].toLocaleString()", SCALE_ROWS)
            screen.wait_text("[data-testid=files-title]", f"Files ({scale})")

            # The scrolling is timed once the page has run what taking in the records queued.
            app.settled()
            scroll = app.js_async(SCROLL)
            drawing = "on the processor" if "the web view paints on the processor" in app.output() else "through GL"
            print(f"PERF the web view draws {drawing}", flush=True)
            figure("slowest of 50 scroll steps top to bottom", max(scroll["steps"]), 50)
            print("PERF scroll steps (ms): " + " ".join(f"{s:.1f}" for s in scroll["steps"]), flush=True)
            median = lambda v: sorted(v)[len(v) // 2]  # noqa: E731
            print(f"PERF scroll step medians: whole step {median(scroll['steps']):.1f} ms, of which the scroll "
                  f"handler {median(scroll['handler']):.1f} ms and the frame's style, layout and painting "
                  f"{median(scroll['drawing']):.1f} ms", flush=True)
            self.assertEqual(int(scroll["last"]), SCALE_ROWS - 1)
            self.assertEqual(scroll["height"], 500)
            self.assertLess(scroll["drawn"], 60)
            app.screenshot("page-session-bottom.png")

            screen.type("input[placeholder='Search by file name or path...']", "  DUP.jpg ")
            height = screen.wait_text("[data-testid=files-title]", f"Files (2 of {scale})",
                                      read="return document.querySelector('[data-testid=file-scroll]').style.height")
            self.assertEqual(height, "106px")

            # A pressed status filter wears its solid colour over the default button's, as the
            # collect button of the same status does (waited for: the buttons fade their colours).
            pick = "[...document.querySelectorAll('button')].find(b => b.textContent.trim().startsWith(arguments[0]))"
            app.js(pick + ".click()", "Failed (")
            look = ("const look = t => { const s = getComputedStyle(" + pick.replace("arguments[0]", "t") + ");"
                    " return s.backgroundColor + ' ' + s.color; };")
            pressed, other = app.wait_for(look + "return look('Failed (') === look('Collect Failed') &&"
                                          " [look('Failed ('), look('All (')]")
            self.assertNotEqual(pressed, other)
            app.js(pick + ".click()", "All (")

            # Export: a target that cannot be written, then a real file.
            seen = len(app.seen_dialogs())
            app.queue_dialog(os.path.join(self.tmp, "no-such-folder", "failed.csv"))
            screen.click_button(f"Export Failed CSV ({n_failed})")
            box = screen.wait_dialog(seen + 2)
            self.assertEqual((box["title"], box["kind"]), ("Export Failed", "error"))
            self.assertTrue(box["message"].startswith("Failed to export CSV: "), box)
            target = os.path.join(self.tmp, "all.csv")
            app.queue_dialog(target)
            screen.click_button("Export All CSV")
            box = screen.wait_dialog(seen + 4)
            self.assertEqual(box["message"], f"CSV file exported successfully!\n\nSaved to: {target}")
            self.assertRegex(app.seen_dialogs()[seen + 2]["defaultPath"], r"^operation-upload-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.csv$")
            with open(target, encoding="utf-8") as f:
                lines = f.read().split("\n")
            header = lines.index("File Name,File Path,Status,Reason/Error,Original Size (bytes),Processed Size (bytes)")
            self.assertEqual(len(lines) - header - 1, SCALE_ROWS)
            self.assertIn(f"# Event ID: {EVENT_ID}", lines)
            self.assertEqual(lines[header + 1], f"dup.jpg,{sources[0]},failed,Upload failed: HTTP 500 for part 0,1000,")

            # Collect into a folder that already holds a file of one of the names.
            dest = os.path.join(self.tmp, "collected")
            os.makedirs(dest)
            with open(os.path.join(dest, "keep.jpg"), "w") as f:
                f.write("mine")
            app.queue_dialog(dest)
            screen.click_button(f"Collect Failed to Folder ({n_failed})")
            box = screen.wait_dialog(seen + 6)
            self.assertEqual(box, {"dialog": "message", "title": "Partially Completed", "kind": "info",
                                   "message": "Copied 4 file(s) to folder. 2 file(s) no longer exist."})
            self.assertEqual(sorted(os.listdir(dest)), ["dup.jpg", "dup_1.jpg", "keep.jpg", "keep_1.jpg", "one.jpg"])
            with open(os.path.join(dest, "keep.jpg")) as f:
                self.assertEqual(f.read(), "mine")
            screen.wait_text("[data-testid=last-collection]", "Copied 4 file(s), 2 not foundOpen Folder")
            app.screenshot("page-session-collected.png")

            # The session purged while its screen is open: the loaded view stays usable, and
            # opening it again says so.
            con = sqlite3.connect(db_path(app))
            con.execute("PRAGMA foreign_keys = ON")
            with con:
                con.execute("DELETE FROM operation_sessions WHERE session_id = ?", (big,))
            con.close()
            after_purge = os.path.join(self.tmp, "after-purge.csv")
            app.queue_dialog(after_purge)
            screen.click_button(f"Export Failed CSV ({n_failed})")
            self.assertEqual(screen.wait_dialog(seen + 8)["message"],
                             f"CSV file exported successfully!\n\nSaved to: {after_purge}")
            screen.open(f"/history/{big}")
            box = screen.wait_dialog(seen + 9)
            self.assertEqual((box["message"], box["title"], box["kind"]),
                             ("Failed to load session: Session not found", "Error", "error"))
            screen.wait_page_text("Session not found")

    def test_settings_survive_a_restart_and_the_resets(self):
        home = os.path.join(self.tmp, "data")
        settings_file = os.path.join(home, BUNDLE, "settings.json")
        with Corvane(data_home=home) as app:
            screen = Screen(app)
            screen.open("/settings")
            app.wait_for("return document.querySelectorAll('[data-testid=preset-cards] button').length === 4")
            screen.set_slider("quality", 65)
            # The success lines go after a few seconds: the texts they take are recorded.
            app.record_texts(SETTINGS_MESSAGE)
            screen.click_button("Save Settings")
            app.wait_recorded(SETTINGS_MESSAGE, "Settings saved successfully!")
            self.heic_record_set(app)

        with Corvane(data_home=home) as app:
            screen = Screen(app)
            screen.open("/settings")
            shown = app.wait_for("return document.getElementById('quality').value === '65' && document.body.innerText")
            self.assertIn("JPEG Quality: 65%", shown)
            with open(settings_file) as f:
                self.assertEqual(json.load(f)["compression_settings"]["jpeg_quality"], 65)

            app.record_texts(SETTINGS_MESSAGE)
            screen.press_and_confirm("Reset All Settings to Defaults")
            app.wait_recorded(SETTINGS_MESSAGE, "🔄 All settings have been reset to defaults!")
            self.assertIn("This will reset ALL settings", screen.last_confirmation())
            with open(settings_file) as f:
                self.assertEqual(json.load(f), {})
            defaults = ok(app.invoke("load_compression_settings"))
            app.wait_for("return document.getElementById('quality').value === '80' && "
                         f"document.getElementById('threads').value === '{defaults['max_concurrent_compression']}'")

            # A database reset while a compression run holds the database is refused.
            folder = make_photo_folder(os.path.join(self.tmp, "many"), 40)
            discovery = ok(app.invoke("discover_files", {"directory": folder}))
            app.js("window.__compressed = false;"
                   "window.__CORVANE__.invoke('compress_folder_fast', arguments[0])"
                   ".finally(() => { window.__compressed = true; })",
                   {"fileDiscovery": discovery, "outputFolder": os.path.join(self.tmp, "many-out")})
            app.wait_for_output("COMPRESSION PIPELINE STARTED", timeout=60)
            app.js("[...document.querySelectorAll('[role=tab]')].find(t => t.textContent === 'System Information').click()")
            screen.press_and_confirm("Reset Database")
            screen.wait_text("[data-testid=settings-error]", IN_USE)
            self.assertNotIn("Database has been reset successfully", app.output())
            # The run's answer, not its last log line: the run holds the database until it answers.
            app.wait_for("return window.__compressed === true", timeout=240)
            self.assertIn("Compression completed", app.output())

            # The success line stays 5 s: every text it takes is recorded, so a busy machine
            # cannot make the test look past it.
            app.record_answers()
            app.record_texts(SETTINGS_MESSAGE)
            screen.press_and_confirm("Reset Database")
            self.assertEqual(app.wait_answers("reset_database"), [True], screen.text("[data-testid=settings-error]"))
            self.assertIn("permanently delete all local metadata", screen.last_confirmation())
            app.settled()
            self.assertIn("🗃️ Database reset successfully! All local metadata has been cleared.",
                          app.recorded_texts(SETTINGS_MESSAGE))
            app.screenshot("page-settings-reset.png")
            screen.open("/history")
            screen.wait_page_text("No operation history found")


if __name__ == "__main__":
    unittest.main()
