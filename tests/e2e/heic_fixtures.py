"""Real HEIC files for the HEIC screen's tests and benchmark, encoded at test time with heif-enc
(Debian's libheif-examples) from the real sample photos, once per build tree.

    good_fixtures()            five 2560x1600 camera photos as HEIC: [(path, width, height)]
    large_fixtures()           the 12 MP phone photos as HEIC: [(path, width, height)]
    jpeg_size(path)            (width, height) of a JPEG as djpeg decodes it
"""
import fcntl
import os
import re
import shutil
import subprocess
import unittest

from harness import BINARY_DIR
from helpers import sample_folder


def heif_size(path):
    """(width, height) of the primary image, as heif-info reads the container."""
    info = subprocess.run(["heif-info", path], capture_output=True, text=True, check=True).stdout
    m = re.search(r"image: (\d+)x(\d+)", info)
    return int(m.group(1)), int(m.group(2))


def _encode(kind, count):
    if not shutil.which("heif-enc"):
        raise unittest.SkipTest("heif-enc (libheif-examples) is not installed")
    photos = os.path.join(sample_folder(), kind)
    sources = sorted(os.path.join(photos, n) for n in os.listdir(photos) if n.lower().endswith(".jpg"))[:count]
    folder = os.path.join(BINARY_DIR, "heic-fixtures", kind)
    done = os.path.join(folder, ".complete")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(BINARY_DIR, "heic-fixtures.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(done):
            for src in sources:
                out = os.path.join(folder, os.path.splitext(os.path.basename(src))[0] + ".heic")
                # A fast preset: the fixtures need real HEVC content, not a small file.
                subprocess.run(["heif-enc", "-q", "60", "-p", "preset=ultrafast", "-o", out, src],
                               capture_output=True, check=True)
            open(done, "w").close()
    heics = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".heic"))
    return [(p, *heif_size(p)) for p in heics]


def good_fixtures():
    return _encode("camera", 5)


def large_fixtures():
    return _encode("phone", 4)


def jpeg_size(path):
    """Decodes the whole JPEG with djpeg and answers the size of the decoded image."""
    ppm = subprocess.run(["djpeg", "-pnm", path], capture_output=True, check=True).stdout
    m = re.match(rb"P[56]\s+(\d+)\s+(\d+)\s+255\s", ppm)
    return int(m.group(1)), int(m.group(2))
