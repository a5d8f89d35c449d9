"""Folders that cannot be read, chosen on the compress, HEIC, upload and large-upload screens
of the real window at 900x700.

The program runs as root without the two capabilities that let root past file modes
(setpriv drops them from its bounding set), so a folder of mode 000 is as closed to it as to a
photographer without the right to read it. Each screen names the folder and the system's
reason instead of calling it empty; a folder below the chosen one that cannot be read is listed
among the skipped files with its reason. The same for a tree after `chmod -R 644`, whose folders
may be listed but not entered: chosen, it is named as unreadable; below the chosen one, each
photo in it is listed among the skipped files with its reason.
"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import BINARY_DIR, Corvane  # noqa: E402
import page_history_test as history  # noqa: E402

DROP = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]
DENIED = "Permission denied (os error 13)"


def starter(folder):
    """A script that starts the program without root's override of file modes."""
    path = os.path.join(folder, "corvane-without-mode-override")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec " + " ".join(shlex.quote(a) for a in DROP + [os.path.join(BINARY_DIR, "corvane")])
                + ' "$@"\n')
    os.chmod(path, 0o755)
    return path


class FolderFailuresTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-e2e-folders-")
        self.locked = os.path.join(self.tmp, "Hochzeit Müller – 婚礼 Ærø")
        os.makedirs(self.locked)
        open(os.path.join(self.locked, "IMG_0001.jpg"), "wb").close()
        self.shoot = os.path.join(self.tmp, "shoot")
        os.makedirs(os.path.join(self.shoot, "day2", "locked"))
        for name in ("IMG_1.jpg", "IMG_2.JPG", os.path.join("day2", "locked", "IMG_3.jpg")):
            with open(os.path.join(self.shoot, name), "wb") as f:
                f.write(b"\xff\xd8\xff")
        # After `chmod -R 644`: the chosen folder and the one below it may be listed, not entered.
        self.listed = os.path.join(self.tmp, "copied")
        os.makedirs(os.path.join(self.listed, "inner"))
        # A folder with one such folder below it.
        self.partly = os.path.join(self.tmp, "partly")
        os.makedirs(os.path.join(self.partly, "inner"))
        for name in (os.path.join(self.listed, "a.jpg"), os.path.join(self.listed, "inner", "b.jpg"),
                     os.path.join(self.partly, "IMG_1.jpg"), os.path.join(self.partly, "inner", "hidden.jpg")):
            with open(name, "wb") as f:
                f.write(b"\xff\xd8\xff")
        os.chmod(self.locked, 0)
        os.chmod(os.path.join(self.shoot, "day2", "locked"), 0)
        for folder in (os.path.join(self.listed, "inner"), self.listed, os.path.join(self.partly, "inner")):
            os.chmod(folder, 0o644)
        probe = subprocess.run(DROP + ["test", "-r", self.locked], capture_output=True)
        if probe.returncode == 0 or subprocess.run(DROP + ["true"], capture_output=True).returncode != 0:
            self.skipTest("the capabilities that let root read any folder cannot be dropped here")
        self.loop = os.path.join(self.tmp, "loop")
        os.symlink(self.loop + "-back", self.loop)
        os.symlink(self.loop, self.loop + "-back")
        self.fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(self.fifo)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def choose_failing(self, app, screen, button, folder, css, test):
        """Chooses `folder` with `button` and waits until the element `css` has shown a text
        that the JavaScript expression `test` (of `t`) accepts: texts are recorded from before
        the choice, so a line that clears itself after a while is seen all the same."""
        app.record_texts(css)
        app.queue_dialog(folder)
        screen.click_button(button)
        app.wait_for(f"return (window.__e2eTexts[{json.dumps(css)}] || []).some(t => !!t && ({test}))")

    def test_each_screen_names_the_folder_and_the_reason(self):
        with Corvane(data_home=os.path.join(self.tmp, "data"), binary=starter(self.tmp)) as app:
            app.set_window_size(900, 700)
            screen = history.Screen(app)

            # Compress: the folder that may not be read, then one with such a folder inside.
            screen.open("/compress")
            screen.wait_page_text("Image Compression")
            reason = f"Failed to read directory {self.locked}: {DENIED}"
            shown = json.dumps(f"Failed to discover files: Error: Failed to discover files: {reason}")
            self.choose_failing(app, screen, "Browse for Input Folder", self.locked, "[data-testid=top-error]",
                                f"t === {shown}")
            self.assertNotIn("No JPEG files found in the selected folder",
                             app.recorded_texts("[data-testid=top-error]"))
            self.assertIsNone(screen.text("[data-testid=input-folder]"))
            app.screenshot("folder-failures-compress-unreadable.png")

            app.queue_dialog(self.shoot)
            screen.click_button("Browse for Input Folder")
            screen.wait_text("[data-testid=input-count]", "2 images")
            self.assertIn("1 file skipped", screen.text("[data-testid=input-folder]"))
            screen.click_button("1 file skipped")
            app.wait_for("return !!document.querySelector('[data-testid=skipped-group]')")
            group = screen.text("[data-testid=skipped-group]")
            self.assertIn(f"Folder could not be read: {DENIED}", group)
            self.assertIn("shoot/day2/locked", group)
            self.assertIn("Found 3 total files, processing 2 supported files",
                          screen.text("[data-testid=skipped-files-content]"))
            app.settled()
            app.screenshot("folder-failures-compress-skipped-folder.png")

            # A copied tree after `chmod -R 644`: named as unreadable, not as a folder without photos.
            shown = json.dumps("Failed to discover files: Error: Failed to discover files: Failed to read "
                               f"directory {self.listed}: {DENIED}")
            self.choose_failing(app, screen, "Browse for Input Folder", self.listed, "[data-testid=top-error]",
                                f"t === {shown}")
            self.assertNotIn("No JPEG files found in the selected folder",
                             app.recorded_texts("[data-testid=top-error]"))
            app.screenshot("folder-failures-compress-listed-only.png")

            # HEIC: a link that leads back to itself.
            screen.open("/heic-converter")
            screen.wait_page_text("Browse for Input Folder")
            shown = json.dumps("Failed to discover files: Error: Failed to discover HEIC files: Failed to read "
                               f"directory {self.loop}: Too many levels of symbolic links (os error 40)")
            self.choose_failing(app, screen, "Browse for Input Folder", self.loop, "[data-testid=heic-error]",
                                f"t === {shown}")
            app.screenshot("folder-failures-heic-loop.png")

            # Upload: a FIFO (the walk never opens it, so nothing waits on a writer).
            screen.open("/upload")
            screen.wait_page_text("Browse for Folder")
            native = json.dumps(f"Failed to read directory {self.fifo}: Not a directory (os error 20)")
            self.choose_failing(app, screen, "Browse for Folder", self.fifo, "[data-testid=top-error]",
                                f"t.startsWith('Failed to select folder: ') && t.endsWith({native})")
            app.screenshot("folder-failures-upload-fifo.png")

            # Upload: a photo in a folder that may be listed but not entered is skipped with the reason.
            app.queue_dialog(self.partly)
            screen.click_button("Browse for Folder")
            screen.wait_text("[data-testid=upload-count]", "1 photo")
            screen.click_button("1 file skipped")
            app.wait_for("return !!document.querySelector('[data-testid=skipped-group]')")
            group = screen.text("[data-testid=skipped-group]")
            self.assertIn(f"Could not read file metadata: {DENIED}", group)
            self.assertIn("partly/inner/hidden.jpg", group)
            app.settled()
            app.screenshot("folder-failures-upload-listed-only.png")

            # Large upload: the folder that may not be read.
            screen.open("/large-upload")
            screen.wait_page_text("Select Folder")
            app.queue_dialog(self.locked)
            screen.click_button("Select Folder")
            screen.wait_text("[data-testid=scan-error]", f"Failed to discover files: {reason}")
            app.settled()
            app.screenshot("folder-failures-large-upload-unreadable.png")


if __name__ == "__main__":
    unittest.main()
