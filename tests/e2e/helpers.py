"""Helpers several page tests share: the sample photos, the S3 test ground and its control port.

    sample_folder()                      the fetched sample photos (fetched once per build tree)
    start_ground(command, wait=60)       starts the ground; answers (process, ports)
    ground_control(port, path, body)     a GET (no body) or a JSON POST to the ground's control port
"""
import fcntl
import json
import os
import subprocess
import time
import unittest
import urllib.request

from harness import BINARY_DIR

FETCH_PHOTOS = "/work/shared/tools/fetch-sample-photos"


def sample_folder():
    """The sample photos, fetched once per build tree (the native tests share the folder)."""
    folder = os.path.join(BINARY_DIR, "sample-photos")
    done = os.path.join(folder, ".complete")
    if not os.path.exists(done):
        with open(os.path.join(BINARY_DIR, "sample-photos.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not os.path.exists(done):
                tool = next((p for p in (os.path.join(os.environ.get("CORVANE_SOURCE_DIR", ""), "..", "shared", "tools",
                                                      "fetch-sample-photos"), FETCH_PHOTOS) if os.path.exists(p)), None)
                if tool and subprocess.run([tool, folder], capture_output=True).returncode == 0:
                    open(done, "w").close()
    if not os.path.exists(done):
        raise unittest.SkipTest("no sample photos")
    return folder


def start_ground(command, wait=60):
    """Starts the S3 test ground by `command` (its fault front on a fixed port) and answers the
    process and the ports it prints; tried again while another run on this machine still holds
    that port."""
    deadline = time.time() + wait
    while True:
        ground = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        line = ground.stdout.readline()
        if line.startswith("{"):
            return ground, json.loads(line)
        ground.kill()
        _, err = ground.communicate()
        if "Address already in use" not in err or time.time() > deadline:
            raise RuntimeError(f"the S3 test ground did not start: {line!r} {err[-500:]}")
        time.sleep(0.5)


def ground_control(port, path, body=None, timeout=30):
    """A GET to the ground's control port without a body, else a POST of `body` as JSON."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                 data=None if body is None else json.dumps(body).encode(),
                                 method="GET" if body is None else "POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())
