"""HEIC conversion in the real program against heif-convert (libheif, native) as the anchor.

Twenty 12 MP HEIC files (the phone sample photos, encoded with heif-enc at test time) are
converted on the HEIC screen at parallel_conversions 4, from the click on "Start Conversion"
to "Conversion completed successfully"; the same files then go through heif-convert one after
the other, and four at a time. Prints seconds per file and the ratio (goal: below 3x).

    xvfb-run -a -s "-screen 0 1280x1024x24" python3 bench/heic_page_bench.py   (from the build folder,
    or with CORVANE_BINARY_DIR naming it)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Corvane  # noqa: E402
from heic_fixtures import jpeg_size, large_fixtures  # noqa: E402
from page_history_test import Screen  # noqa: E402

FILES = 20
PARALLEL = 4
GOAL = 3.0


def heif_convert(pair):
    src, dst = pair
    subprocess.run(["heif-convert", "-q", "85", src, dst], capture_output=True, check=True)


def main():
    tmp = tempfile.mkdtemp(prefix="corvane-heic-bench-")
    try:
        fixtures = large_fixtures()
        folder = os.path.join(tmp, "in")
        os.makedirs(folder)
        for i in range(FILES):
            shutil.copy(fixtures[i % len(fixtures)][0], os.path.join(folder, f"IMG_{i:04d}.heic"))
        sources = sorted(os.path.join(folder, n) for n in os.listdir(folder))
        width, height = fixtures[0][1], fixtures[0][2]
        print(f"{FILES} HEIC files of {width}x{height}, {sum(os.path.getsize(s) for s in sources) / 1e6:.1f} MB; "
              f"machine load {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors", flush=True)

        out = os.path.join(tmp, "out")
        with Corvane(data_home=os.path.join(tmp, "data")) as app:
            screen = Screen(app)
            screen.open("/heic-converter")
            screen.wait_page_text("HEIC to JPG Converter")
            app.wait_for("return !!document.getElementById('heic-parallel')")
            screen.set_slider("heic-parallel", PARALLEL)
            app.queue_dialog(folder)
            screen.click_button("Browse for Input Folder")
            screen.wait_text("[data-testid=heic-found-badge]", f"{FILES} files found")
            app.queue_dialog(out)
            screen.click_button("Browse for Output Folder")
            screen.wait_page_text(f"Parallel Conversions: {PARALLEL}")
            t0 = time.monotonic()
            screen.click_button("Start Conversion")
            screen.wait_text("[data-testid=heic-status-line]", "Conversion completed successfully", timeout=1800)
            page = time.monotonic() - t0
            ok = screen.text("[data-testid=heic-stat-successful]")
        outputs = sorted(os.listdir(out))
        assert ok == str(FILES) and len(outputs) == FILES, (ok, outputs)
        assert jpeg_size(os.path.join(out, outputs[0])) in ((width, height), (height, width))

        anchor_dir = os.path.join(tmp, "anchor")
        os.makedirs(anchor_dir)
        pairs = [(s, os.path.join(anchor_dir, os.path.basename(s) + ".jpg")) for s in sources]
        t0 = time.monotonic()
        for pair in pairs:
            heif_convert(pair)
        serial = time.monotonic() - t0
        t0 = time.monotonic()
        with ThreadPoolExecutor(PARALLEL) as pool:
            list(pool.map(heif_convert, pairs))
        parallel = time.monotonic() - t0

        ratio = page / serial
        print(f"PERF page, parallel_conversions {PARALLEL}: {page / FILES:.2f} s per file ({page:.1f} s)", flush=True)
        print(f"PERF heif-convert one at a time: {serial / FILES:.2f} s per file ({serial:.1f} s)", flush=True)
        print(f"PERF heif-convert {PARALLEL} at a time: {parallel / FILES:.2f} s per file ({parallel:.1f} s)", flush=True)
        print(f"PERF page / heif-convert one at a time: {ratio:.2f}x (goal below {GOAL}x: "
              f"{'meets' if ratio < GOAL else 'MISSES'}); page / heif-convert {PARALLEL} at a time: "
              f"{page / parallel:.2f}x; machine load {os.getloadavg()[0]:.1f}", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
