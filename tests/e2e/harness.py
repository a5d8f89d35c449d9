"""End-to-end harness: drives the real program in its real web view through WebKitWebDriver.

Run under an X server (CTest wraps each tests/e2e/*_test.py in `xvfb-run -a`). The program
allows automation only because the harness sets CORVANE_AUTOMATION=1; its native dialogs are
answered from a queue file (CORVANE_TEST_DIALOGS) that the test fills with queue_dialog().

    with Corvane() as app:                 # fresh XDG_DATA_HOME in a temporary folder
        app.invoke("get_system_info")      # -> {"ok": True, "value": {...}} or {"ok": False, "error": "..."}
        app.queue_dialog("/some/folder")   # the next picker answers this (None = cancelled)
        app.js("return document.title")    # synchronous script in the page
        app.js_async("arguments[0](1)")    # asynchronous script; call the last argument to answer
        app.screenshot("window.png")       # PNG of the program's window
        app.seen_dialogs()                 # every dialog the program showed, as dicts

Everything talks plain HTTP to the driver's W3C endpoint on 127.0.0.1.

Every program the harness starts talks to a private D-Bus session of this test process with an
unlocked gnome-keyring as its Secret Service (keyring files in a temporary folder), so the
credential-store commands work and nothing reaches the desktop's own bus or keyring. Without a
session bus GLib would autolaunch one on the X display, whose keyring asks a person for a new
keyring password and so never answers.
"""
import atexit
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

BINARY_DIR = os.environ.get("CORVANE_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
DRIVER = os.environ.get("WEBKIT_WEBDRIVER", "WebKitWebDriver")
# The program reads its deployment at run time; from the build tree it is the development file
# unless the build names another.
DEPLOYMENT = os.environ.get("CORVANE_DEPLOYMENT") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "config", "deployment.json")
ARTIFACTS = os.path.join(BINARY_DIR, "e2e-artifacts")
SCRIPT_TIMEOUT_S = 240


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


# A bus without activation: the keyring is started here, and no portal or other desktop service
# is started behind the program's back.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class SecretService:
    """A private D-Bus session with an unlocked gnome-keyring; `env` reaches the programs."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-e2e-bus-")
        self.bus = self.keyring = None
        self.env = {}

    def start(self):
        config = os.path.join(self.tmp, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(dir=self.tmp))
        self.bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, text=True)
        address = self.bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("the private D-Bus session did not start")
        keyrings = os.path.join(self.tmp, "data")
        os.makedirs(keyrings)
        self.env = {"DBUS_SESSION_BUS_ADDRESS": address}
        env = dict(os.environ, XDG_DATA_HOME=keyrings, XDG_RUNTIME_DIR=self.tmp, HOME=self.tmp, **self.env)
        # --unlock reads the new login keyring's password from standard input up to its end.
        self.keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=env)
        self.keyring.stdin.write(b"e2e-keyring")
        self.keyring.stdin.close()
        deadline = time.time() + 20
        while not self._owned("org.freedesktop.secrets"):
            if self.keyring.poll() is not None or time.time() > deadline:
                self.stop()
                raise RuntimeError("gnome-keyring did not take the Secret Service name")
            time.sleep(0.05)
        return self

    def _owned(self, name):
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                           capture_output=True, text=True, env=dict(os.environ, **self.env))
        return "boolean true" in r.stdout

    def stop(self):
        for proc in (self.keyring, self.bus):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.bus and self.bus.stdout:
            self.bus.stdout.close()
        self.keyring = self.bus = None
        shutil.rmtree(self.tmp, ignore_errors=True)


_secret_service = None


def secret_service():
    """The test process's one private session, started on first use and ended at exit."""
    global _secret_service
    if _secret_service is None:
        _secret_service = SecretService().start()
        atexit.register(_secret_service.stop)
    return _secret_service


# A mutation observer calls back after each change of the document, before the page runs its
# next task, so no text of the element goes by unseen.
RECORD_TEXTS = """
const css = arguments[0];
const texts = (window.__e2eTexts = window.__e2eTexts || {})[css] = [];
const read = () => { const e = document.querySelector(css); return e ? e.textContent : null; };
texts.push(read());
new MutationObserver(() => {
  const now = read();
  if (now !== texts[texts.length - 1]) texts.push(now);
}).observe(document, {subtree: true, childList: true, characterData: true});
"""


# The page's answers come through the host's message channel; the bridge calls its postMessage
# afresh for each command, so a wrapper on the channel sees each answer before the page does.
RECORD_ANSWERS = """
if (window.__e2eAnswers) return;
window.__e2eAnswers = [];
const channel = window.webkit.messageHandlers.corvane;
const post = channel.postMessage;
channel.postMessage = function (message) {
  const cmd = JSON.parse(message).cmd;
  return post.call(this, message).then((reply) => {
    window.__e2eAnswers.push([cmd, JSON.parse(reply).ok === true]);
    return reply;
  });
};
"""


class Corvane:
    """`binary` is what the driver starts: the program itself, or a script that starts it
    (scripts/run) and passes its arguments on."""

    def __init__(self, data_home=None, env=None, binary=None):
        self.binary = binary or os.path.join(BINARY_DIR, "corvane")
        self.tmp = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.data_home = data_home or os.path.join(self.tmp, "data")
        self.dialog_queue = os.path.join(self.tmp, "dialogs.jsonl")
        self.extra_env = env or {}
        self.driver = None
        self.session = None

    # -- lifecycle -------------------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        os.makedirs(self.data_home, exist_ok=True)
        open(self.dialog_queue, "w").close()
        env = dict(os.environ)
        env.update({
            "CORVANE_AUTOMATION": "1",
            "CORVANE_TEST_DIALOGS": self.dialog_queue,
            "XDG_DATA_HOME": self.data_home,
            "NO_AT_BRIDGE": "1",
            "CORVANE_DEPLOYMENT": DEPLOYMENT,
        })
        env.update(secret_service().env)
        env.update(self.extra_env)
        self.port = free_port()
        self.driver_log = open(os.path.join(self.tmp, "driver.log"), "wb")
        self.driver = subprocess.Popen([DRIVER, f"--port={self.port}", "--host=127.0.0.1"],
                                       env=env, stdout=self.driver_log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while True:
            try:
                self._request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.binary, "args": []}}}}
        try:
            # The binary may be scripts/run, which first builds what is out of date.
            self.session = self._request("POST", "/session", caps, timeout=SCRIPT_TIMEOUT_S)["sessionId"]
        except Exception as e:
            # What the driver and the program printed tells why the window never came.
            raise RuntimeError(f"no WebDriver session: {e!r}; output:\n{self.output()[-4000:]}") from e
        # An asynchronous script (a command's answer, a run of the page's) may take long on a
        # busy machine; the driver's own 30 s would end it as a failure.
        self._request("POST", self._s("/timeouts"), {"script": SCRIPT_TIMEOUT_S * 1000})
        self.wait_for("return document.readyState === 'complete' && !!window.__CORVANE__")

    def stop(self):
        try:
            if self.session:
                self._request("DELETE", f"/session/{self.session}")
        except Exception:
            pass
        self.session = None
        if self.driver:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
            self.driver_log.close()
            self.driver = None
        shutil.rmtree(self.tmp, ignore_errors=True)

    def output(self):
        """What the driver and the program wrote so far (the program's log lines among it)."""
        self.driver_log.flush()
        with open(self.driver_log.name, "rb") as f:
            return f.read().decode(errors="replace")

    # -- WebDriver ---------------------------------------------------------------------------
    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def _s(self, path):
        return f"/session/{self.session}{path}"

    def js(self, script, *args):
        return self._request("POST", self._s("/execute/sync"), {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        return self._request("POST", self._s("/execute/async"), {"script": script, "args": list(args)},
                             timeout=SCRIPT_TIMEOUT_S + 30)

    def wait_for(self, script, timeout=60):
        deadline = time.time() + timeout
        while True:
            try:
                if self.js(script):
                    return
            except WebDriverError:
                pass
            if time.time() > deadline:
                raise TimeoutError(script)
            time.sleep(0.1)

    def record_texts(self, css):
        """From now on records each text the element `css` takes (None while there is none), so
        a test sees a text that the page shows only between two of its looks."""
        self.js(RECORD_TEXTS, css)

    def recorded_texts(self, css):
        """The texts the element took since record_texts(css), the one it had then first."""
        return self.js("return window.__e2eTexts[arguments[0]].slice()", css)

    def record_answers(self):
        """From now on records the name and outcome of each command answer that reaches the page
        (no arguments or values: they may carry credentials). A test that checks that a press
        changed nothing waits for the answer of the press's command, then for settled()."""
        self.js(RECORD_ANSWERS)

    def wait_answers(self, cmd, count=1, timeout=60):
        """Waits until `count` answers of `cmd` reached the page since record_answers(); answers
        their outcomes (True: a value, False: an error) in order."""
        script = "return window.__e2eAnswers.filter(a => a[0] === arguments[0]).map(a => a[1])"
        deadline = time.time() + timeout
        while len(outcomes := self._answers_so_far(script, cmd)) < count:
            if time.time() > deadline:
                raise TimeoutError(f"{len(outcomes)} answers of {cmd}, not {count}")
            time.sleep(0.1)
        return outcomes

    def _answers_so_far(self, script, cmd):
        try:
            return self.js(script, cmd)
        except WebDriverError as e:
            # A confirmation box that the program has not answered yet holds the page's
            # scripts; the command it guards has not been sent either.
            if "unexpected alert open" not in str(e):
                raise
            return []

    def settled(self):
        """Returns once the page has run the tasks it had queued and drawn a frame after them:
        what an answer that already arrived changes on the screen is drawn by then (the page's
        renders run in tasks it queued when the answer came, before this call's own)."""
        self.js_async("const done = arguments[0];"
                      "requestAnimationFrame(() => { const c = new MessageChannel();"
                      " c.port1.onmessage = () => requestAnimationFrame(() => done()); c.port2.postMessage(0); });")

    def wait_for_output(self, text, timeout=60):
        deadline = time.time() + timeout
        while text not in self.output():
            if time.time() > deadline:
                raise TimeoutError(f"no output {text!r}")
            time.sleep(0.1)

    def navigate(self, url):
        self._request("POST", self._s("/url"), {"url": url})

    def url(self):
        return self._request("GET", self._s("/url"))

    def title(self):
        return self._request("GET", self._s("/title"))

    def window_rect(self):
        return self._request("GET", self._s("/window/rect"))

    def set_window_size(self, width, height):
        """Resizes the window and waits until the page has the new size."""
        self._request("POST", self._s("/window/rect"), {"width": width, "height": height})
        self.wait_for(f"return window.innerWidth === {width} && window.innerHeight === {height}")
        # A screenshot taken before the next frames are painted still shows the old size.
        self.js_async("const done = arguments[0];"
                      "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));")

    def press_key(self, key):
        """One key press (a WebDriver key code such as "\\ue004" for Tab) on the focused element."""
        self._request("POST", self._s("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})

    def screenshot(self, name):
        """A PNG of the program's window as the X server shows it.

        Taken from the X server rather than through the driver: where the web view paints on
        the processor (a display without a hardware GL device, as under Xvfb), WebKit's own
        screenshot waits for the next frame that paints something, and a page that does not
        change paints none, so the driver would not answer."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        subprocess.run(["import", "-window", self._window_id(), path], check=True, capture_output=True, timeout=30)
        return path

    def _window_id(self):
        """The X id of the program's window: the largest named top-level window that is not the
        web process's own (1x1 and 10x10 helper windows aside)."""
        out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
        windows = [(int(w) * int(h), wid) for wid, cls, w, h in
                   re.findall(r'^\s*(0x[0-9a-f]+) "[^"]*": \("([^"]*)"[^)]*\)\s+(\d+)x(\d+)', out, re.M)
                   if cls != "WebKitWebProcess"]
        if not windows:
            raise RuntimeError("the program has no window on the X display:\n" + out)
        return max(windows)[1]

    # -- the program -------------------------------------------------------------------------
    def invoke(self, cmd, args=None):
        """Calls window.__CORVANE__.invoke in the page; the answer as {"ok", "value"|"error"}."""
        return self.js_async(
            "const done = arguments[arguments.length - 1];"
            "window.__CORVANE__.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: true, value: v === undefined ? null : v}),"
            "      e => done({ok: false, error: String(e)}));",
            cmd, {} if args is None else args)

    def queue_dialog(self, answer):
        """The next file or folder picker answers `answer`: a path, a list of paths, or None."""
        with open(self.dialog_queue, "a") as f:
            f.write(json.dumps(answer) + "\n")

    def seen_dialogs(self):
        try:
            with open(self.dialog_queue + ".seen") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
