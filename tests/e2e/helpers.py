"""Helpers several page tests share: the sample photos, the S3 test ground and its control port.

    sample_folder()                      the fetched sample photos (fetched once per build tree)
    port_lock(port)                      this machine's lock of a fixed port, taken (an open file)
    start_server(command, port, ready)   starts a server on a fixed port once no other has it
    start_ground(command, port)          starts the ground; answers (process, ports)
    ground_control(port, path, body)     a GET (no body) or a JSON POST to the ground's control port
"""
import fcntl
import json
import os
import subprocess
import tempfile
import time
import unittest
import urllib.request
from urllib.parse import urlsplit

from harness import BINARY_DIR, poll

FETCH_PHOTOS = "/work/shared/tools/fetch-sample-photos"
SOURCE_DIR = os.path.realpath(os.environ.get("CORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")))


def wait_until(check, timeout, what):
    """check()'s first true answer, for a state that sends the test no event of its own (a port
    let go, a row in the history, a window drawn by the X server): asked again every 0.1 s
    until it holds; TimeoutError(what) after `timeout` seconds."""
    return poll(check, timeout, lambda: what)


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


# The fixed ports of config/deployment.json are used by the tests of every work tree on this
# machine, whose CTest locks do not reach one another: each server on such a port holds this
# lock file for as long as it runs, and the next one waits for its release. The native tests'
# S3 ground takes the same file (tests/support/s3_ground.cpp).
PORT_LOCK = "/tmp/corvane-port-{port}.lock"
PORT_WAIT_S = 240


def deployment_port(key):
    """The port of the address `key` of config/deployment.json."""
    with open(os.path.join(SOURCE_DIR, "config", "deployment.json")) as f:
        return urlsplit(json.load(f)[key]).port


def port_lock(port):
    """Takes this machine's lock of `port`, blocking until another test that holds it lets it
    go (CTest's time limit ends a test that never does); answers the open lock file (closing
    every copy of it releases the lock)."""
    lock = open(PORT_LOCK.format(port=port), "a+")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def start_server(command, port, ready, wait=PORT_WAIT_S):
    """Starts `command`, a server that listens on the fixed `port`, and answers the process and
    its first line of output, which `ready(line)` accepts. The server inherits the port's lock
    and so holds it until it ends. A program that does not take the lock (an older tree's test,
    a native test) may still hold the port: the start is tried again until it has let it go."""
    lock = port_lock(port)
    deadline = time.time() + wait
    try:
        while True:
            # Its error output goes to a file: a pipe that nobody reads would stop a talkative
            # server once full.
            with tempfile.TemporaryFile() as errors:
                server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors,
                                          text=True, pass_fds=(lock.fileno(),))
                line = server.stdout.readline()
                if ready(line):
                    return server, line
                server.kill()
                server.communicate()
                errors.seek(0)
                err = errors.read().decode(errors="replace")
            if "Address already in use" not in err or time.time() > deadline:
                raise RuntimeError(f"{command[-1]} did not start: {line!r} {err[-500:]}")
            time.sleep(0.5)
    finally:
        lock.close()


def start_ground(command, port):
    """Starts the S3 test ground by `command`, its fault front on the fixed `port`, and answers
    the process and the ports it prints."""
    ground, line = start_server(command, port, lambda line: line.startswith("{"))
    return ground, json.loads(line)


def ground_control(port, path, body=None, timeout=60):
    """A GET to the ground's control port without a body, else a POST of `body` as JSON."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                 data=None if body is None else json.dumps(body).encode(),
                                 method="GET" if body is None else "POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())
