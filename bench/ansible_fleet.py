"""Times a fleet patch through the Ansible collection against local test servers, for the
README's fleet formula: one database's patch by the command line alone, and the fleet_patch
role over 1 database with one fork and over 6 databases with two forks (three waves).

    QUILLMARK_EXECUTABLE=build/bin/quillmark python3 bench/ansible_fleet.py [--delay-ms 20]

Every server starts empty, so every run applies the whole release."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "tds_server"))

from tds_testkit import ServerProcess  # noqa: E402

PROGRAM = os.environ.get("QUILLMARK_EXECUTABLE", os.path.join(ROOT, "build", "bin", "quillmark"))
USER, PASSWORD = "deploy", "Bench-pw-1"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_release(folder, sets, per_set):
    """Numbered sets whose script numbering restarts, names with spaces and apostrophes, CR LF and
    LF, one to four batches each, one failing batch per set."""
    write(os.path.join(folder, "patch.ver"), b"012022\r\n")
    for s in range(1, sets + 1):
        name = "%02d_set" % s
        lines = []
        for i in range(1, per_set + 1):
            script = "%03d%s.sql" % (i, " fix d'ajuste" if i % 7 == 0 else "")
            batches = ["create table t%d_%d (id int not null)" % (s, i)]
            batches += ["insert into t%d_%d (id) values (%d)" % (s, i, n) for n in range(i % 4)]
            if i == per_set:
                batches.append("this is no statement")
            end = "\r\n" if i % 3 else "\n"
            write(os.path.join(folder, name, script), ("%sGO%s" % (end, end)).join(batches).encode())
            lines.append(script)
        write(os.path.join(folder, name + ".patch"), "".join(l + "\r\n" for l in lines).encode())


def playbook(work, release, servers, forks):
    hosts = "".join("        db%d:\n          quillmark_port: %d\n" % (i, s.port)
                    for i, s in enumerate(servers))
    inventory = os.path.join(work, "inventory-%d.yml" % len(servers))
    write(inventory, ("all:\n  children:\n    databases:\n      vars:\n"
                      "        ansible_connection: local\n"
                      "        ansible_python_interpreter: %s\n"
                      "        quillmark_server: 127.0.0.1\n        quillmark_user: %s\n"
                      "        quillmark_password: %s\n"
                      "        quillmark_release_dir: %s\n        quillmark_program: %s\n"
                      "        quillmark_fail_on_failed_batches: false\n"
                      "        quillmark_results_dir: %s/results\n"
                      "        quillmark_extra_args: [--encrypt, optional]\n"
                      "      hosts:\n%s" % (sys.executable, USER, PASSWORD, release, PROGRAM,
                                            work, hosts)).encode())
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=os.path.join(ROOT, "ansible"),
               ANSIBLE_HOME=os.path.join(work, "home"), ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"),
               ANSIBLE_FORKS=str(forks), ANSIBLE_NOCOLOR="1")
    started = time.monotonic()
    run = subprocess.run(["ansible-playbook", "-i", inventory,
                          os.path.join(ROOT, "tests", "ansible", "fleet.yml")],
                         env=env, capture_output=True, text=True, timeout=1800)
    elapsed = time.monotonic() - started
    if run.returncode != 0:
        sys.exit("playbook failed:\n" + run.stdout[-3000:] + run.stderr[-2000:])
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=int, default=0, help="reply delay of every server")
    parser.add_argument("--sets", type=int, default=4)
    parser.add_argument("--per-set", type=int, default=50)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quillmark-fleet-bench-")
    extra = ("--reply-delay-ms", str(args.delay_ms)) if args.delay_ms else ()
    servers = []
    try:
        release = os.path.join(work, "release")
        make_release(release, args.sets, args.per_set)
        servers = [ServerProcess(*extra, user=USER, password=PASSWORD) for _ in range(8)]
        env = dict(os.environ, QUILLMARK_PASSWORD=PASSWORD)
        started = time.monotonic()
        subprocess.run([PROGRAM, "patch", "--json", "--yes", "--server", "127.0.0.1", "--port",
                        str(servers[0].port), "--user", USER, "--dir", release, "--encrypt", "optional"],
                       env=env, capture_output=True, timeout=1800)
        cli = time.monotonic() - started
        one = playbook(work, release, servers[1:2], 1)
        six = playbook(work, release, servers[2:8], 2)
        per_wave = (six - one) / 2
        print("scripts per database: %d, reply delay: %d ms" % (args.sets * args.per_set,
                                                                args.delay_ms))
        print("command line alone, one database: %.1f s" % cli)
        print("role, 1 database, 1 fork: %.1f s" % one)
        print("role, 6 databases, 2 forks (3 waves): %.1f s" % six)
        print("per wave: %.1f s; fixed: %.1f s; Ansible per wave beyond the program: %.1f s"
              % (per_wave, one - per_wave, per_wave - cli))
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
