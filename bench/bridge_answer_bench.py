"""The time of a large answer as the page receives it: the file rows of a history session of
100,000 files (get_session_files, an answer of about 25 MB), from the page's invoke to its
promise's value, in the real program and its web view. Also a small answer's time, for scale.
Prints the median and the spread of ROUNDS calls each.

    xvfb-run -a python3 bench/bridge_answer_bench.py   (from the source folder; CORVANE_BINARY_DIR
    names another build folder)
"""
import os
import statistics
import sys
import shutil
import tempfile
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Corvane  # noqa: E402
import page_history_test as history  # noqa: E402
from page_history_test import TIMED_INVOKE  # noqa: E402

ROUNDS = 9

def timed(app, cmd, args, expect):
    times = []
    for _ in range(ROUNDS):
        got = app.js_async(TIMED_INVOKE, cmd, args)
        if got.get("n") != expect:
            raise AssertionError(f"{cmd}: {got}")
        times.append(got["ms"])
    return times


def report(what, times):
    print(f"PERF {what}: median {statistics.median(times):.0f} ms (min {min(times):.0f}, max {max(times):.0f}, "
          f"{len(times)} calls; load {os.getloadavg()[0]:.1f})", flush=True)


def main():
    tmp = tempfile.mkdtemp(prefix="corvane-answer-bench-")
    try:
        with Corvane(data_home=os.path.join(tmp, "data")) as app:
            history.ok(app.invoke("get_history_sessions", {"operationType": "upload"}))
            session = str(uuid.uuid4())
            history.insert_scale_session(history.db_path(app), session, [])
            args = {"sessionId": session, "statusFilter": None}
            app.js_async(TIMED_INVOKE, "get_session_files", args)  # the first read warms the database's pages
            report(f"get_session_files, {history.SCALE_ROWS} rows, as the page receives it",
                   timed(app, "get_session_files", args, history.SCALE_ROWS))
            report("load_app_settings, a small answer", timed(app, "load_app_settings", {}, 1))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
