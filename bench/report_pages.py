"""What the report pages weigh and how long headless Chromium takes to open them: the fleet
report of 200 databases (the action plugin's page of made-up rows) and the run report of a real
run of 500 scripts against the test server. Each page is opened RUNS times with --dump-dom, and
so is an empty page; the page's own cost is the difference of the medians (Chromium's start is
most of either).

    python3 bench/report_pages.py [build/bin/quillmark]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for folder in (("tests", "support"), ("tests", "tds_server"), ("tests", "report"), ("ansible",)):
    sys.path.insert(0, os.path.join(ROOT, *folder))

import chromium  # noqa: E402
from tds_testkit import ServerProcess  # noqa: E402
from test_report_pages import fleet_records  # noqa: E402
from ansible_collections.quillmark.sqlserver.plugins.plugin_utils.fleet_report import (  # noqa: E402
    fleet_page)

RUNS = int(os.environ.get("RUNS", "7"))


def opening(path):
    times = []
    for _ in range(RUNS):
        start = time.monotonic()
        chromium.dump_dom(path)
        times.append(time.monotonic() - start)
    return statistics.median(times)


def run_report(program, work, scripts=500):
    release = os.path.join(work, "release")
    os.makedirs(os.path.join(release, "01_many"))
    with open(os.path.join(release, "patch.ver"), "w") as f:
        f.write("9\r\n")
    with open(os.path.join(release, "01_many.patch"), "w") as f:
        f.write("".join("%04d_script.sql\r\n" % i for i in range(scripts)))
    for i in range(scripts):
        with open(os.path.join(release, "01_many", "%04d_script.sql" % i), "w") as f:
            f.write("print 'step %d'\r\nGO\r\n%s\r\n" % (i, "select 1" if i % 50 else "no statement"))
    server = ServerProcess(user="bench", password="Bench-pw-1")
    try:
        page = os.path.join(work, "run.html")
        subprocess.run([program, "patch", "--server", "127.0.0.1", "--port", str(server.port),
                        "--user", "bench", "--encrypt", "optional", "--dir", release, "--yes",
                        "--report", page], env=dict(os.environ, QUILLMARK_PASSWORD="Bench-pw-1"),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=600)
    finally:
        server.stop()
    return page


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin", "quillmark")
    with tempfile.TemporaryDirectory(prefix="quillmark-bench-report-") as work:
        empty = os.path.join(work, "empty.html")
        with open(empty, "w") as f:
            f.write("<!DOCTYPE html><title>empty</title>")
        fleet = os.path.join(work, "fleet.html")
        with open(fleet, "w", encoding="utf-8") as f:
            f.write(fleet_page(fleet_records(200, hostile=False), "/results"))
        run = run_report(program, work)
        base = opening(empty)
        print("empty page: %.3f s to open (Chromium's start)" % base)
        for name, path in (("fleet report, 200 databases", fleet), ("run report, 500 scripts", run)):
            took = opening(path)
            print("%s: %d bytes, %.3f s to open, %.3f s more than the empty page"
                  % (name, os.path.getsize(path), took, took - base))


if __name__ == "__main__":
    main()
