"""The web view behaves as a desktop window, not as a browser, in the real program at 900x700:
its context menu holds only what fits the element, the keys that browsers bind to Reload and
Back move nothing, a double click selects no label text, and tooltips are the page's own.

The window host writes a debug line for each context menu it shows or leaves closed and for
each history key it keeps from the page; the test waits for those lines.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import ARTIFACTS, Corvane  # noqa: E402
import helpers  # noqa: E402
import page_history_test as history  # noqa: E402


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True, capture_output=True, timeout=30)


class DesktopViewTest(unittest.TestCase):
    """Pointer and keys come as real X events (xdotool through XTEST), as a person's would:
    WebDriver's own input reaches the page without passing the window host."""

    def setUp(self):
        if not shutil.which("xdotool"):
            self.skipTest("xdotool is missing (scripts/setup installs it)")
        self.tmp = tempfile.mkdtemp(prefix="corvane-e2e-view-")
        self.shoot = os.path.join(self.tmp, "shoot")
        os.makedirs(self.shoot)
        for name in ("IMG_1.jpg", "notes.txt"):
            with open(os.path.join(self.shoot, name), "wb") as f:
                f.write(b"\xff\xd8\xff")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def point(self, app, css):
        """Moves the pointer to the middle of the element `css`, on the X screen."""
        x, y = app.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                      "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]", css)
        info = subprocess.run(["xwininfo", "-id", app._window_id()], capture_output=True, text=True, check=True).stdout
        x0 = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        y0 = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        xdo("mousemove", str(x0 + x), str(y0 + y))

    def shoot_screen(self, name):
        """The whole X screen, with the menu that the window host pops up over the window, once
        that menu is painted (a window is mapped before it is painted: black until then)."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        menu = os.path.join(self.tmp, "menu.png")

        def menu_painted():
            out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
            # The menu is a small top-level window of its own beside the program's 900x700 one.
            for wid, w, h in re.findall(r"^\s*(0x[0-9a-f]+) .*?\s(\d+)x(\d+)\+", out, re.M):
                if 40 < int(w) < 600 and 40 < int(h) < 600 and subprocess.run(
                        ["import", "-window", wid, menu], capture_output=True, timeout=30).returncode == 0:
                    mean = subprocess.run(["convert", menu, "-format", "%[fx:mean]", "info:"],
                                          capture_output=True, text=True).stdout
                    if mean and float(mean) > 0.2:
                        return True
            return False

        helpers.wait_until(menu_painted, 30, "no painted context menu on the screen")
        subprocess.run(["import", "-window", "root", path], check=True, capture_output=True, timeout=30)
        return path

    def right_click(self, app, css):
        self.point(app, css)
        xdo("click", "3")

    def double_click(self, app, css):
        self.point(app, css)
        xdo("click", "--repeat", "2", "--delay", "60", "1")

    def test_menus_keys_selection_and_tooltips(self):
        with Corvane(data_home=os.path.join(self.tmp, "data")) as app:
            app.set_window_size(900, 700)
            screen = history.Screen(app)
            screen.open("/compress")
            screen.wait_page_text("Image Compression")

            # Moved by the page's own routes, then the browser's reload and back keys: the page
            # stays where it is, with its state.
            app.js("document.querySelector('a[href=\"/history\"]').click()")
            app.wait_for("return location.pathname === '/history'")
            app.js("document.querySelector('a[href=\"/compress\"]').click()")
            app.wait_for("return location.pathname === '/compress'")
            app.js("window.__stillHere = true")
            self.point(app, "main h2")
            xdo("click", "1")  # the page has the keyboard
            for keys, name in (("F5", "F5"), ("ctrl+r", "r"), ("alt+Left", "Left")):
                xdo("key", keys)
                app.wait_for_output(f"Key {name} left to the page")
            app.settled()
            self.assertTrue(app.js("return window.__stillHere === true"))
            self.assertEqual(app.js("return location.pathname"), "/compress")

            # A label: no menu at all (no Back, Forward, Stop or Reload), and a double click
            # selects none of its text.
            self.right_click(app, "main h2")
            app.wait_for_output("Context menu: nothing fits here, none shown")
            self.double_click(app, "main h2")
            app.settled()
            self.assertEqual(app.js("return window.getSelection().toString()"), "")

            # A titled button shows the page's own tooltip, in the page's style.
            app.queue_dialog(self.shoot)
            screen.click_button("Browse for Input Folder")
            screen.wait_text("[data-testid=input-count]", "1 image")
            screen.click_button("1 file skipped")
            self.point(app, "button[title='Export to CSV']")
            screen.wait_text("[data-testid=page-tooltip]", "Export to CSV")
            app.settled()
            app.screenshot("desktop-view-tooltip.png")

            # Selected text offers Copy alone.
            app.js("const e = document.querySelector('[data-testid=input-folder] .font-mono');"
                   "getSelection().selectAllChildren(e);")
            self.assertEqual(app.js("return getSelection().toString()"), self.shoot)
            self.right_click(app, "[data-testid=input-folder] .font-mono")
            app.wait_for_output("Context menu: Copy\n")
            xdo("key", "Escape")

            # A field: Cut, Copy and Paste, and a double click selects the word in it.
            screen.open("/")
            screen.wait_page_text("Event ID")
            screen.type("#eventId", "Hochzeit 2026")
            self.double_click(app, "#eventId")
            app.settled()
            self.assertTrue(app.js("const e = document.getElementById('eventId'); return e.selectionEnd > e.selectionStart"))
            self.right_click(app, "#eventId")
            app.wait_for_output("Context menu: Cut, Copy, Paste")
            self.shoot_screen("desktop-view-field-menu.png")
            xdo("key", "Escape")


if __name__ == "__main__":
    unittest.main()
