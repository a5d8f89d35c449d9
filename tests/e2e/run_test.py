"""scripts/run as a person starts it: the local stand-ins, the window with its icon, a sign-in
with the account it prints, the page's layout at two window sizes, and nothing left behind when
the program ends. Also what `cmake --install` places on the desktop."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(__file__))
from harness import BINARY_DIR, Corvane  # noqa: E402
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
    return [urlsplit(deployment[k]).port for k in ("backend_base_url", "object_store_endpoint")]


def listening(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(check, timeout, what):
    deadline = time.time() + timeout
    while not check():
        if time.time() > deadline:
            raise TimeoutError(what)
        time.sleep(0.2)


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


class RunTest(unittest.TestCase):
    def setUp(self):
        if os.path.realpath(BINARY_DIR) != os.path.join(SOURCE_DIR, "build"):
            self.skipTest("scripts/run starts the program of the source tree's build folder")
        self.ports = stand_in_ports()
        # scripts/run starts its stand-ins on the deployment's ports: the test holds their locks
        # meanwhile, and waits for a program that does not take them to let the ports go.
        self.locks = [helpers.port_lock(port) for port in self.ports]
        self.addCleanup(lambda: [lock.close() for lock in self.locks])
        wait_until(lambda: not any(map(listening, self.ports)), helpers.PORT_WAIT_S, "the deployment's ports stay taken")

    def test_run_starts_stand_ins_and_signs_in_with_the_printed_account(self):
        app = Corvane(binary=RUN)
        try:
            app.start()
            app.wait_for_output("Sign in with", timeout=60)
            out = app.output()
            account = re.search(r"Sign in with event ID (\S+), username (\S+), password (\S+)", out).groups()
            data = re.search(r"their data in (\S+),", out).group(1)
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
        # The program is gone, and the stand-ins with it, their data folder included.
        wait_until(lambda: not any(map(listening, self.ports)), 60, "a stand-in still listens")
        wait_until(lambda: not os.path.exists(data), 60, "the stand-ins' data folder is left")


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
