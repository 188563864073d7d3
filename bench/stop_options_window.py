#!/usr/bin/env python3
"""Stops aimed at a script's options batch: the window the soak reaches only now and then.

Each run takes a fresh database and a one-script release whose first batch only sets a session
option (`set nocount on`) and whose second does its work in a transaction; SIGTERM comes at a
random moment from the instant the server took the options batch to just past its reply (the
server answers 0, 50 or 300 ms late), so that the stop lands before, during and after the
reply is read. After each run the journal and the work table are read: a row left open with
nothing of the script at the server is a refusal the next run would make for nothing, and is
reported with the run's log. Prints how the runs ended; exit 1 if any such row was left.
Not part of CI. 127.0.0.1 only.
    python3 bench/stop_options_window.py build/bin/quillmark      RUNS=80 SEED=1 ENCRYPTED=1
"""

import os
import random
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tds_server"))
import tds_testkit as kit  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin/quillmark")
RUNS = int(os.environ.get("RUNS", "80"))
ENCRYPTED = os.environ.get("ENCRYPTED", "1") == "1"
rng = random.Random(int(os.environ.get("SEED", "1")))
SCRIPT = ("set nocount on\r\ngo\r\nbegin tran\r\ninsert into tWork (mark) values ('A/s1.sql')\r\n"
          "waitfor delay '00:00:00.4'\r\ncommit\r\n")


def query(port, text):
    client = kit.RawClient(port)
    try:
        client.login(database="dbVantorel")
        return [t[1] for t in client.batch(text) if t[0] == "row"]
    finally:
        client.close()


def release(folder):
    os.makedirs(os.path.join(folder, "A"))
    for name, text in (("patch.ver", "7\r\n"), ("A.patch", "s1.sql\r\n"), ("A/s1.sql", SCRIPT)):
        with open(os.path.join(folder, name), "w", newline="") as f:
            f.write(text)


def run_once(port, folder, delay_ms):
    """Runs the patch, stopping it a random moment after the server took the options batch."""
    env = dict(os.environ, QUILLMARK_PASSWORD=kit.PASSWORD, QT_QPA_PLATFORM="offscreen")
    security = ["--trust-server-certificate"] if ENCRYPTED else ["--encrypt", "optional"]
    proc = subprocess.Popen([PROGRAM, "patch", "--server", "127.0.0.1", "--port", str(port),
                             "--user", kit.USER, "--dir", folder, "--yes", "--json"] + security,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    return proc, rng.uniform(0, (delay_ms + 20) / 1000.0)


def main():
    outcomes, left = {}, 0
    for _ in range(RUNS):
        delay = rng.choice([0, 50, 300])
        extra = ("--reply-delay-ms", str(delay)) if delay else ()
        server = kit.ServerProcess(*extra, encryption="off" if ENCRYPTED else None)
        try:
            query(server.port, "create table tWork (mark varchar(100))")
            with tempfile.TemporaryDirectory(prefix="quillmark-window-") as work:
                folder = os.path.join(work, "release")
                release(folder)
                proc, wait = run_once(server.port, folder, delay)
                taken, started = None, time.monotonic()
                while proc.poll() is None and time.monotonic() - started < 60:
                    if taken is None and any("nocount" in r["text"] for r in server.records("batch")):
                        taken = time.monotonic()
                    if taken is not None and time.monotonic() - taken >= wait:
                        proc.send_signal(signal.SIGTERM)
                        break
                    time.sleep(0.002)
                _, err = proc.communicate(timeout=60)
                log = err.decode("utf-8", "replace")
                open_rows = query(server.port, "select id from tPatchJournal where closed is null")
                work_rows = query(server.port, "select mark from tWork")
                said = next((line.split("-> ", 1)[-1] for line in log.splitlines()
                             if "Nada do script" in line or "Exception:" in line or "FIM!" in line), "?")
                key = ("row open" if open_rows else "row closed",
                       "work in" if work_rows else "no work", said[:100])
                outcomes[key] = outcomes.get(key, 0) + 1
                if open_rows and not work_rows:
                    left += 1
                    print("row left open with nothing at the server (reply %d ms late, stop %.3f s "
                          "after the options batch):\n%s" % (delay, wait, log[-2000:]), flush=True)
        finally:
            server.stop()
    for key, count in sorted(outcomes.items()):
        print(count, " | ".join(key))
    print("rows left open with nothing at the server:", left)
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main())
