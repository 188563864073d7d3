#!/usr/bin/env python3
"""Soak: stops, kills, time-outs and dropped links at random moments against the local test server.

Each cycle takes a fresh database and a release shaped as operators make them (numbered sets
whose script numbering restarts, scripts of one to three batches, data loops whose replies
stream, replies that arrive late), then runs `quillmark patch --json` until a run finishes,
firing at a random moment one of: SIGTERM (a stop), SIGKILL, --batch-timeout 1 (a time-out), or
a link that drops (a relay between the program and the server closes both ends). A run refused
for interrupted scripts is answered as an operator would: a script whose work is in the
database is marked applied (`resolve --applied`), the others run again (`--rerun-interrupted`).
Only the runs that got past their refusals are counted as runs. After every run the database is
compared with what the run printed (its log, its --json) and with what `status --json` says:
  - no script's work is in the database twice;
  - a script the log reports cancelled, or refused by a time-out, left nothing behind;
  - a script recorded in tQuillmark did its work, and one whose work is in is recorded, except
    where the log said the batch may have run to its end or the record was not confirmed, or the
    link dropped under the batch;
  - --json never says the opposite of the database: "applied" is recorded, "notRun" and
    "unrecorded" left no record, "interrupted" left its journal row open and the reasons
    "notStarted" and "undone" closed it, versionRecorded true/false agrees with tPatchVer
    ("unknown" may be either);
  - status says applied exactly for the scripts recorded under their fingerprint, and the
    release the table holds.
Refusals that name a script of which nothing is at the server are counted apart
(refusals_naming_nothing_at_server), and of the scripts refusals name (named), those none of
whose batches ever reached the server (named_never_sent) and those whose work was rolled back
(named_rolled_back); the others had their work in and were resolved. Each script named with
nothing at the server is also counted by what ended the run that left its row open: a stop or a
time-out, after which the program itself rolled back and could tell (named_nothing_after_stop,
the goal is none), or a kill or a dropped link, after which only the server rolled back and
the program could not know whether anything had been committed (named_nothing_after_kill).
Each journal row is put down to the run after which it was first found open: the row of the
script written in the round trip that records the one before it belongs to the run that wrote
it, though that run's log never names the script. Where one of a script's open rows was left
by a stop or a time-out, the refusal counts as after a stop.
With ENCRYPTED=1 the program logs in as it does by default, in TLS (the server offers it and
the program trusts its certificate), so the client library sends every attention.
Every cycle that ends in a problem is kept under KEEP (default: a folder of its own in the
system's temporary folder, printed at the start): each run's log, its --json, what ended it and
when, the release, and the server's record of the cycle (every batch and attention, by connection,
with times), so that the case can be read afterwards.
Not part of CI. 127.0.0.1 only; bounded by RUNS and SECONDS.
    python3 bench/soak_cancel.py build/bin/quillmark      RUNS=300 SECONDS=600 SEED=1 ENCRYPTED=0
"""

import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tds_server"))
import tds_testkit as kit  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin/quillmark")
RUNS = int(os.environ.get("RUNS", "300"))
SECONDS = float(os.environ.get("SECONDS", "600"))
rng = random.Random(int(os.environ.get("SEED", "1")))
ENCRYPTED = os.environ.get("ENCRYPTED", "0") == "1"
KEEP = os.environ.get("KEEP") or tempfile.mkdtemp(prefix="quillmark-soak-kept-")

CUT = "the running batch was cancelled"
TIMED_OUT = "time-out of 1 seconds and was cancelled"
UNSETTLED = "may have run to its end at the server"
# The round trip that records the script got no reply: recorded or not, the next login tells.
UNCONFIRMED = "não foi confirmado pelo servidor"
# A stop cut, or a silence ended, one of the program's own statements (the round trip that
# records the script among them): part of it may have been carried out.
OWN_CUT = "the program's statement was cancelled at the server"
OWN_UNTOLD = "it may have been carried out at the server"
# A stop between two batches of a script: what ran of it stays, unrecorded, its row open.
BETWEEN = "stopped on request before the next batch"
# The same stop before the script's first batch: nothing of it left, its row closed.
NONE_SENT = "nenhum lote dele foi enviado ao servidor"


class Relay:
    """Passes bytes between the program and the server until told to drop the link."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.pairs, self.lock = [], threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            with self.lock:
                self.pairs.append((client, server))
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def drop(self):
        with self.lock:
            for pair in self.pairs:
                for s in pair:
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

    def close(self):
        self.drop()
        self.listener.close()


def make_release(folder):
    """Two or three numbered sets whose numbering restarts; each script marks its work in tWork
    inside one transaction, so a cut leaves nothing and a completed script leaves one row."""
    scripts = []
    with open(os.path.join(folder, "patch.ver"), "w") as f:
        f.write("7\r\n")
    for set_no in range(1, rng.randint(2, 3) + 1):
        set_name = "%02d_%s" % (set_no, rng.choice(["base", "reports", "data"]))
        os.makedirs(os.path.join(folder, set_name), exist_ok=True)
        lines = []
        for n in range(1, rng.randint(3, 6) + 1):
            name = "%03d%s.sql" % (n, rng.choice(["", "_fix", " ajuste"]))
            mark = "%s/%s" % (set_name, name)
            wait = rng.choice(["00:00:00.1", "00:00:00.4", "00:00:00.8", "00:00:01.5"])
            batches = []
            if rng.random() < 0.5:
                batches.append("set nocount %s" % rng.choice(["on", "off"]))
            batches.append("begin tran\r\ninsert into tWork (mark) values ('%s')\r\n"
                           "waitfor delay '%s'\r\ncommit" % (mark.replace("'", "''"), wait))
            if rng.random() < 0.3:
                batches.append("select count(*) from tWork")
            with open(os.path.join(folder, set_name, name), "w", newline="") as f:
                f.write("\r\ngo\r\n".join(batches) + "\r\n")
            lines.append(name)
            scripts.append(mark)
        with open(os.path.join(folder, set_name + ".patch"), "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
    return scripts


def query(port, text):
    client = kit.RawClient(port)
    try:
        client.login(database="dbVantorel")
        return [t[1] for t in client.batch(text) if t[0] == "row"]
    finally:
        client.close()


def state(port):
    work = [r[0] for r in query(port, "select mark from tWork")]
    recorded = [(r[0], (r[1] or "").upper()) for r in query(port, "select patchfile, md5 from tQuillmark")]
    return work, recorded


def connection(port):
    args = ["--server", "127.0.0.1", "--port", str(port), "--user", kit.USER]
    return args + (["--trust-server-certificate"] if ENCRYPTED else ["--encrypt", "optional"])


def program(args, timeout=120):
    env = dict(os.environ, QUILLMARK_PASSWORD=kit.PASSWORD, QT_QPA_PLATFORM="offscreen")
    done = subprocess.run([PROGRAM] + args, env=env, capture_output=True, stdin=subprocess.DEVNULL,
                          timeout=timeout)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def run_once(port, release, extra):
    kind = rng.choice(["stop", "kill", "timeout", "drop"])
    relay = Relay(port) if kind == "drop" else None
    args = [PROGRAM, "patch"] + connection(relay.port if relay else port) + [
        "--dir", release, "--yes", "--json"] + extra
    if kind == "timeout":
        args += ["--batch-timeout", "1"]
    env = dict(os.environ, QUILLMARK_PASSWORD=kit.PASSWORD, QT_QPA_PLATFORM="offscreen")
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    fire_at = rng.uniform(0.3, 6.0)
    fired = None
    out, err = [], []
    readers = [threading.Thread(target=lambda: out.append(proc.stdout.read()), daemon=True),
               threading.Thread(target=lambda: err.append(proc.stderr.read()), daemon=True)]
    for r in readers:
        r.start()
    started = time.monotonic()
    while proc.poll() is None and time.monotonic() - started < 120:
        if fired is None and time.monotonic() - started >= fire_at and kind != "timeout":
            fired = time.monotonic()
            if kind == "stop":
                proc.send_signal(signal.SIGTERM)
            elif kind == "kill":
                proc.send_signal(signal.SIGKILL)
            else:
                relay.drop()
        time.sleep(0.02)
    if proc.poll() is None:
        proc.kill()
    code = proc.wait()
    for r in readers:
        r.join(10)
    if relay:
        relay.close()
    ended_after = (time.monotonic() - fired) if fired else None
    text = lambda parts: (parts[0] if parts else b"").decode("utf-8", "replace")
    run_once.last = {"kind": kind, "args": args[1:], "started": time.time() - (time.monotonic() - started),
                     "fire_after": fire_at if kind != "timeout" else None, "code": code,
                     "ended_after_fire": ended_after}
    return kind, code, text(err), text(out), ended_after


def blocks(log, release, scripts):
    """(script mark, text of its block) for every script the log ran, in log order: a block
    starts at the line with the script's path."""
    starts = []
    for mark in scripts:
        path = os.path.join(release, *mark.split("/"))
        for m in re.finditer(re.escape(path) + r"\r?\n", log):
            starts.append((m.start(), mark))
    starts.sort()
    return [(mark, log[pos:starts[i + 1][0] if i + 1 < len(starts) else len(log)])
            for i, (pos, mark) in enumerate(starts)]


def md5_of(release, mark):
    with open(os.path.join(release, *mark.split("/")), "rb") as f:
        return hashlib.md5(f.read()).hexdigest().upper()


def versions(port):
    return [r[0] for r in query(port, "select patchver from tPatchVer order by datahora desc")]


def sent_marks(server):
    """The scripts of which at least one batch reached the server."""
    return {m for r in server.records("batch") for m in re.findall(r"values \('([^']*)'\)", r["text"])}


def open_started_rows(port):
    """{id: (set, script)} of the journal rows left open and started: what makes a script
    interrupted."""
    rows = query(port, "select id, patchset, patchfile from tPatchJournal where closed is null "
                       "and (notstarted is null or notstarted = 0)")
    return {r[0]: (r[1] or "", r[2]) for r in rows}


def json_disagreements(report, marks, recorded_before, recorded, release, versions_before, versions_after,
                       open_before, open_after):
    """What patch --json says that the database contradicts. A row an earlier run left open may
    stay open after this one's undone attempt: only rows this run left open count against it."""
    out = []
    for entry in report.get("scripts", []):
        script = (entry["set"], entry["script"])
        row_open = script in open_after.values()
        left_open = script in [s for i, s in open_after.items() if i not in open_before]
        if entry["result"] == "interrupted" and not row_open:
            out.append("--json %s/%s says interrupted, its row is closed" % script)
        if entry.get("reason") in ("notStarted", "undone") and left_open:
            out.append("--json %s/%s says %s, its row is open" % (entry["set"], entry["script"],
                                                                  entry["reason"]))
        mark = "%s/%s" % (entry["set"], entry["script"])
        if mark not in marks:
            continue
        key = (entry["script"], md5_of(release, mark))
        result = entry["result"]
        if result in ("applied", "alreadyApplied") and key not in recorded:
            out.append("--json %s says %s, not recorded" % (mark, result))
        if result in ("notRun", "unrecorded") and key in recorded and key not in recorded_before:
            out.append("--json %s says %s, recorded by the run" % (mark, result))
    vr = report.get("versionRecorded")
    if vr is True and 7 not in versions_after:
        out.append("--json versionRecorded true, no release 7 in tPatchVer")
    if vr is False and versions_after[:1] != versions_before[:1]:
        out.append("--json versionRecorded false, yet the release was recorded")
    return out


def status_disagreements(port, release, marks, recorded):
    code, out, err = program(["status"] + connection(port) + ["--dir", release, "--json"])
    if code != 0:
        return ["status exit %d: %s" % (code, err.strip()[-200:])], []
    doc = json.loads(out)
    problems, interrupted = [], []
    for entry in doc["scripts"]:
        mark = "%s/%s" % (entry["set"], entry["script"])
        if mark not in marks:
            continue
        is_recorded = (entry["script"], md5_of(release, mark)) in recorded
        if (entry["state"] == "applied") != is_recorded:
            problems.append("status %s says %s, recorded %s" % (mark, entry["state"], is_recorded))
        if entry["state"] == "interrupted":
            interrupted.append(mark)
    latest = versions(port)[:1]
    if doc["databaseRelease"] != (latest[0] if latest else 0):
        problems.append("status release %s, tPatchVer %s" % (doc["databaseRelease"], latest))
    return problems, interrupted


REFUSED = "Patch cancelado: existe script interrompido."
NAMED = re.compile(r"Atenção, script interrompido: (.+?) \(iniciado em")


def answer_refusal(port, release, log, work_rows, sent, totals, problems, left_by):
    """An operator's answer to a refused run: resolve what is in, rerun the rest. The options
    for the next run. `left_by`: {journal row id: what ended the run that left it open}."""
    totals["refusals"] += 1
    open_rows = open_started_rows(port)
    rerun = False
    nothing = False
    for title in NAMED.findall(log):
        mark = title.replace("\\", "/", 1)
        totals["named"] += 1
        if mark not in sent:
            totals["named_never_sent"] += 1
        elif mark not in work_rows:
            totals["named_rolled_back"] += 1
        nothing = nothing or mark not in work_rows
        if mark not in work_rows:
            rows = sorted(i for i, script in open_rows.items() if "%s/%s" % script == mark)
            kinds = {left_by.get(i, "unknown") for i in rows}
            if not kinds <= {"stop", "timeout", "kill", "drop"}:
                problems.append("%s refused for open rows %s no run of the soak left" % (mark, rows))
            if kinds & {"stop", "timeout"}:
                totals["named_nothing_after_stop"] += 1
                problems.append("%s refused after a %s left nothing of it at the server (rows %s)"
                                % (mark, "/".join(sorted(kinds)), rows))
            else:
                totals["named_nothing_after_kill"] += 1
        if mark in work_rows:
            code, _, err = program(["resolve"] + connection(port) + ["--dir", release,
                                                                     "--applied", title])
            totals["resolved"] += 1
            if code != 0:
                problems.append("resolve %s: exit %d %s" % (title, code, err.strip()[-200:]))
        else:
            rerun = True
    if nothing:
        totals["refusals_naming_nothing_at_server"] += 1
    return ["--rerun-interrupted"] if rerun else []


def keep_cycle(cycle, server, release, history, problems, left_by):
    """Writes what the cycle's runs printed and what the server saw, for a cycle with a problem."""
    folder = os.path.join(KEEP, "cycle-%03d" % cycle)
    os.makedirs(folder, exist_ok=True)
    for n, run in enumerate(history, 1):
        with open(os.path.join(folder, "run-%02d.log" % n), "w", encoding="utf-8") as f:
            f.write(run.pop("log"))
        with open(os.path.join(folder, "run-%02d.json" % n), "w", encoding="utf-8") as f:
            f.write(run.pop("out"))
    try:
        journal = [[str(v) for v in r] for r in query(
            server.port, "select id, patchset, patchfile, datahora, closed, logfile from tPatchJournal")]
    except Exception as e:  # noqa: BLE001 - the table may never have been made
        journal = ["not read: %s" % e]
    with open(os.path.join(folder, "runs.json"), "w", encoding="utf-8") as f:
        json.dump({"problems": problems, "runs": history, "journal": journal,
                   "rows_left_open_by": left_by}, f, indent=1, ensure_ascii=False)
    shutil.copyfile(server.record, os.path.join(folder, "server-record.jsonl"))
    shutil.copytree(release, os.path.join(folder, "release"), dirs_exist_ok=True)
    print("kept: %s (%s)" % (folder, "; ".join(problems)), flush=True)


def main():
    totals = {"runs": 0, "stop": 0, "kill": 0, "timeout": 0, "drop": 0, "cut": 0, "timed_out": 0,
              "unsettled": 0, "record_unconfirmed": 0, "stopped_between": 0, "stopped_before_first": 0, "twice": 0, "disagree_log": 0, "disagree_json": 0,
              "disagree_status": 0, "refusals": 0, "refusals_naming_nothing_at_server": 0,
              "named": 0, "named_never_sent": 0, "named_rolled_back": 0,
              "named_nothing_after_stop": 0, "named_nothing_after_kill": 0, "resolved": 0, "dropped_under_batch": 0, "slow_exit": 0,
              "cycles": 0, "finished_cycles": 0}
    problems = []
    print("keeping the cycles with problems in %s" % KEEP, flush=True)
    deadline = time.monotonic() + SECONDS
    while totals["runs"] < RUNS and time.monotonic() < deadline:
        totals["cycles"] += 1
        with tempfile.TemporaryDirectory(prefix="quillmark-soak-") as work:
            # "off": the server encrypts a session that asks for it, and lets the checks' own
            # raw client in in clear.
            server = kit.ServerProcess(*rng.choice([(), ("--stream-ms", "20"),
                                                    ("--reply-delay-ms", "300")]),
                                       encryption="off" if ENCRYPTED else None)
            try:
                query(server.port, "create table tWork (mark varchar(100))")
                release = os.path.join(work, "release")
                os.makedirs(release)
                scripts = make_release(release)
                marks = set(scripts)
                open_marks = set()  # scripts whose end a log left untold
                left_by = {}  # journal row id -> what ended the run after which it was open
                extra = []
                history = []
                problems_before = len(problems)
                for attempt in range(12):
                    if totals["runs"] >= RUNS or time.monotonic() >= deadline:
                        break
                    _, recorded_before = state(server.port)
                    open_before = open_started_rows(server.port)
                    versions_before = versions(server.port)
                    kind, code, log, out, ended_after = run_once(server.port, release, extra)
                    history.append(dict(run_once.last, log=log, out=out))
                    extra = []
                    work_rows, recorded = state(server.port)
                    for row in open_started_rows(server.port):
                        if row not in open_before:
                            left_by[row] = kind
                    if code == 2 and REFUSED in log:
                        extra = answer_refusal(server.port, release, log, work_rows,
                                               sent_marks(server), totals, problems, left_by)
                        continue
                    totals["runs"] += 1
                    totals[kind] += 1
                    if ended_after is not None and ended_after > 10.5 and kind == "stop":
                        totals["slow_exit"] += 1
                        problems.append("exit %.1f s after the stop" % ended_after)
                    ran = blocks(log, release, scripts)
                    for mark, text in ran:
                        if UNSETTLED in text:
                            totals["unsettled"] += 1
                            open_marks.add(mark)
                        elif any(t in text for t in (UNCONFIRMED, OWN_CUT, OWN_UNTOLD)):
                            totals["record_unconfirmed"] += 1
                            open_marks.add(mark)
                        elif BETWEEN in text and NONE_SENT in text:
                            totals["stopped_before_first"] += 1
                        elif BETWEEN in text:
                            totals["stopped_between"] += 1
                            open_marks.add(mark)
                        elif CUT in text or TIMED_OUT in text:
                            totals["cut" if CUT in text else "timed_out"] += 1
                            if mark in work_rows and mark not in open_marks:
                                totals["disagree_log"] += 1
                                problems.append("%s logged as cancelled, its work is in" % mark)
                    if kind in ("drop", "kill") and code != 0 and ran and not any(
                            UNSETTLED in t or CUT in t for _, t in ran[-1:]):
                        totals["dropped_under_batch"] += 1
                        open_marks.add(ran[-1][0])
                    for mark in scripts:
                        n = work_rows.count(mark)
                        is_recorded = (mark.split("/", 1)[1], md5_of(release, mark)) in recorded
                        if n > 1:
                            problem = "%s applied %d times" % (mark, n)
                            if problem not in problems:
                                totals["twice"] += 1
                                problems.append(problem)
                        elif mark not in open_marks and (n == 1) != is_recorded:
                            totals["disagree_log"] += 1
                            problems.append("%s: work rows %d, recorded %s (run %s, exit %d): %s"
                                            % (mark, n, is_recorded, kind, code,
                                               " | ".join(log.strip().splitlines()[-3:])))
                    # SIGKILL, and a signal before the run (exit 2 at once), leave no document.
                    if kind != "kill" and not (kind == "stop" and code == 2 and not out):
                        try:
                            report = json.loads(out)
                        except ValueError:
                            report = None
                            totals["disagree_json"] += 1
                            problems.append("no --json document (run %s, exit %d)" % (kind, code))
                        if report is not None:
                            found = json_disagreements(report, marks, recorded_before, recorded,
                                                       release, versions_before,
                                                       versions(server.port), open_before,
                                                       open_started_rows(server.port))
                            totals["disagree_json"] += len(found)
                            problems += found
                    found, _ = status_disagreements(server.port, release, marks, recorded)
                    totals["disagree_status"] += len(found)
                    problems += found
                    if code in (0, 1):
                        totals["finished_cycles"] += 1
                        break
                if len(problems) > problems_before:
                    keep_cycle(totals["cycles"], server, release, history, problems[problems_before:],
                               left_by)
            finally:
                server.stop()
        print("%s" % totals, flush=True)
    print("problems:", len(problems))
    for p in problems[:40]:
        print("  ", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
