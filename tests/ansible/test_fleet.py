"""The Ansible collection against test servers on 127.0.0.1, one inventory host per database: check
mode, a real run with a lock held elsewhere and a failed login, and a second run; the encryption
options against servers that demand TLS. Each case is one playbook run, asserted on the recap, on
what the program was started with and on what the databases hold. The collection is the one
users get: built into a tarball and installed with ansible-galaxy, not the source tree."""

import functools
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "tds_server"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "report"))

import chromium  # noqa: E402
from installed_collection import collections_path  # noqa: E402
from tds_testkit import RawClient, ServerProcess  # noqa: E402
from test_report_pages import Dom  # noqa: E402

PROGRAM = os.environ.get("QUILLMARK_EXECUTABLE", os.path.join(ROOT, "build", "bin", "quillmark"))
USER = "deploy"
# Distinctive, so that any leak is found by a plain search.
PASSWORD = "Fl33t-s3cret-Q7zv"
WRONG_PASSWORD = "Wr0ng-s3cret-Q7zv"
SCRIPTS = {"01_base": [("001_tables.sql", "create table tFleet (id int not null)\r\n"),
                       ("002_rows.sql", "insert into tFleet (id) values (1)\r\nGO\r\nselect 1\r\n")],
           "02_more": [("001_more.sql", "insert into tFleet (id) values (2)\r\n")]}
# db1 to db4 are test servers; db5 is reached through a jump host that is down.
HOSTS = ("db1", "db2", "db3", "db4", "db5")
SERVED = HOSTS[:4]
LOCK = ("exec sp_getapplock @Resource = 'Quillmark.patch', @LockMode = 'Exclusive', "
        "@LockOwner = 'Session', @LockTimeout = 0")
RECAP = re.compile(r"^(\S+)\s+:\s+ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)"
                   r"\s+skipped=(\d+)\s+rescued=(\d+)", re.M)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


class ProcessWatch(threading.Thread):
    """Reads every process's command line while a playbook runs, keeping those naming `needle`;
    the test servers, which this test starts with the password, are left out."""

    def __init__(self, needle):
        super().__init__(daemon=True)
        self.needle = needle.encode()
        self.seen = []
        self.rounds = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            for path in glob.glob("/proc/[0-9]*/cmdline"):
                try:
                    with open(path, "rb") as f:
                        line = f.read()
                except OSError:
                    continue
                if b"tds_server.py" in line:
                    continue
                if self.needle in line:
                    self.seen.append(line.replace(b"\0", b" ").decode(errors="replace"))
            self.rounds += 1
            time.sleep(0.05)


def inventory(work, common, hosts, jumps=None):
    """An inventory of the databases group and of jump hosts, as JSON (which YAML reads)."""
    group = {"vars": dict({"ansible_connection": "local",
                           "ansible_python_interpreter": sys.executable}, **common),
             "hosts": hosts}
    children = {"databases": group, "jump": {"hosts": jumps or {}}}
    write(os.path.join(work, "inventory.yml"), json.dumps({"all": {"children": children}}))


class PlaybookCase(unittest.TestCase):
    """A work folder with a release, the program behind a wrapper that writes down how it was
    started, and the playbook run with the password watched for in every process and output."""

    @classmethod
    def make_work(cls):
        cls.work = tempfile.mkdtemp(prefix="quillmark-fleet-")
        cls.release = os.path.join(cls.work, "release")
        write(os.path.join(cls.release, "patch.ver"), "012022\r\n")
        for folder, scripts in SCRIPTS.items():
            write(os.path.join(cls.release, folder + ".patch"),
                  "".join(name + "\r\n" for name, _ in scripts))
            for name, text in scripts:
                write(os.path.join(cls.release, folder, name), text)
        cls.results = os.path.join(cls.work, "results")
        cls.started = os.path.join(cls.work, "started.txt")
        cls.wrapper = os.path.join(cls.work, "quillmark")
        write(cls.wrapper, '#!/bin/sh\necho "$0 $*" >> "%s"\nexec "%s" "$@"\n' % (cls.started, PROGRAM))
        os.chmod(cls.wrapper, 0o755)
        # As a vault would hand it over: a variable the inventory does not show.
        write(os.path.join(cls.work, "group_vars", "databases.yml"),
              "quillmark_password: %s\n" % PASSWORD)

    @classmethod
    def common_vars(cls):
        return {"quillmark_server": "127.0.0.1", "quillmark_user": USER,
                "quillmark_release_dir": cls.release, "quillmark_program": cls.wrapper,
                "quillmark_results_dir": cls.results}

    def playbook(self, hosts, *extra):
        """Runs the playbook; returns its run, its output, the recap per host and the program's
        command lines."""
        env = dict(os.environ)
        env.pop("QUILLMARK_PASSWORD", None)
        env.update({
            "ANSIBLE_COLLECTIONS_PATH": collections_path(),
            "ANSIBLE_HOME": os.path.join(self.work, "ansible-home"),
            "ANSIBLE_LOCAL_TEMP": os.path.join(self.work, "ansible-tmp"),
            "ANSIBLE_REMOTE_TEMP": os.path.join(self.work, "ansible-tmp"),
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORCE_COLOR": "0",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "ANSIBLE_FORKS": "4",
            "ANSIBLE_LOCALHOST_WARNING": "0",
            "ANSIBLE_INVENTORY_UNPARSED_WARNING": "0",
        })
        # The playbook beside the inventory finds group_vars/ next to it.
        shutil.copy(os.path.join(HERE, "fleet.yml"), self.work)
        watch = ProcessWatch(PASSWORD)
        watch.start()
        try:
            run = subprocess.run(
                ["ansible-playbook", "-i", os.path.join(self.work, "inventory.yml"),
                 os.path.join(self.work, "fleet.yml"), *extra],
                env=env, cwd=self.work, capture_output=True, text=True, timeout=300)
        finally:
            watch.done.set()
            watch.join()
        output = run.stdout + run.stderr
        self.assertGreater(watch.rounds, 0)
        started = ""
        if os.path.exists(self.started):
            with open(self.started, encoding="utf-8") as f:
                started = f.read()
            os.remove(self.started)
        self.assertNotIn(PASSWORD, started)
        self.assertNotIn(WRONG_PASSWORD, started)
        self.assertEqual(watch.seen, [], "the password in a process's command line")
        for secret in (PASSWORD, WRONG_PASSWORD):
            self.assertNotIn(secret, output)
        recap = {m.group(1): dict(zip(("ok", "changed", "unreachable", "failed", "skipped", "rescued"),
                                      map(int, m.groups()[1:])))
                 for m in RECAP.finditer(output)}
        self.assertEqual(sorted(recap), sorted(hosts), output)
        return run, output, recap, started

    def fleet_report(self):
        """The fleet report as Chromium read it: each section's hosts and each host's row."""
        page = os.path.join(self.results, "report.html")
        text = chromium.dump_dom(page)
        dom = Dom(text)
        groups = {}
        for key in ("failed", "unreachable", "refused", "to-run", "ran", "up-to-date"):
            section = re.search(r'<section id="%s">(.*?)</section>' % key, text, re.S)
            groups[key] = sorted(r[0] for r in Dom(section.group(1)).rows) if section else []
        return dom, groups, {r[0]: r for r in dom.rows}

    def summary(self):
        with open(os.path.join(self.results, "fleet-summary.tsv"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0].split("\t")[:8],
                         ["host", "server", "release_before", "release_after", "scripts_applied",
                          "failed_batches", "result", "log"])
        return {line.split("\t")[0]: line.split("\t") for line in lines[1:]}


class FleetTest(PlaybookCase):
    @classmethod
    def setUpClass(cls):
        cls.make_work()
        cls.servers = {}
        cls.holder = None
        try:
            for host in SERVED:
                cls.servers[host] = ServerProcess(user=USER, password=PASSWORD)
            # Another session holds db3's run lock for the whole test.
            cls.holder = RawClient(cls.servers["db3"].port)
            cls.holder.login(user=USER, password=PASSWORD, database="dbVantorel")
            statuses = [t[1] for t in cls.holder.batch(LOCK) if t[0] == "status"]
            assert statuses == [0], statuses
        except Exception:
            cls.tearDownClass()
            raise
        hosts = {host: {"quillmark_port": cls.servers[host].port} for host in SERVED}
        hosts["db4"]["quillmark_password"] = WRONG_PASSWORD
        # db5's jump host is down: SSH to a loopback port nothing listens on.
        hosts["db5"] = {"quillmark_port": 1, "quillmark_delegate_to": "jump_down"}
        jumps = {"jump_down": {"ansible_connection": "ssh", "ansible_host": "127.0.0.1",
                               "ansible_port": 1, "ansible_ssh_common_args": "-o ConnectTimeout=5"}}
        # The test servers offer no encryption.
        inventory(cls.work, dict(cls.common_vars(), quillmark_encrypt="optional"), hosts, jumps)

    @classmethod
    def tearDownClass(cls):
        if cls.holder is not None:
            cls.holder.close()
        for server in cls.servers.values():
            server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def fleet(self, *extra):
        run, output, recap, started = self.playbook(HOSTS, *extra)
        self.assertIn(" status --json --server 127.0.0.1 --port ", started, output)
        self.assertIn(" --encrypt=optional", started)
        return run, output, recap

    def rows(self, host, sql):
        client = RawClient(self.servers[host].port)
        try:
            client.login(user=USER, password=PASSWORD, database="dbVantorel")
            tokens = client.batch(sql)
        finally:
            client.close()
        self.assertEqual([t for t in tokens if t[0] == "error"], [], sql)
        return [t[1] for t in tokens if t[0] == "row"]

    def recorded(self, host):
        """The scripts tQuillmark records and the versions tPatchVer holds, in order."""
        if not self.rows(host, "select OBJECT_ID('tQuillmark')")[0][0]:
            return [], []
        return (sorted(r[0] for r in self.rows(host, "select patchfile from tQuillmark")),
                [r[0] for r in self.rows(host, "select patchver from tPatchVer order by 1")])

    def test_1_check_mode_changes_nothing_and_tells_what_would_run(self):
        run, output, recap = self.fleet("--check", "--diff")
        for host in ("db1", "db2", "db3"):
            self.assertEqual((recap[host]["changed"], recap[host]["failed"]), (1, 0), output)
        self.assertEqual(recap["db4"]["failed"], 1, output)
        for host in SERVED:
            self.assertEqual(self.recorded(host), ([], []), host)
        summary = self.summary()
        for host in ("db1", "db2", "db3"):
            self.assertEqual(summary[host][6], "would apply 3", summary[host])
            self.assertIn("01_base/002_rows.sql", summary[host][8])
        self.assertIn("login failed", summary["db4"][6])
        self.assertIn("+01_base/001_tables.sql\tapplied", output.replace("\r", ""))
        dom, groups, rows = self.fleet_report()
        self.assertEqual(groups["to-run"], ["db1", "db2", "db3"])
        self.assertEqual(rows["db1"][3], "would apply 3")
        self.assertEqual(rows["db1"][6], summary["db1"][9], "the plan identifier")
        self.assertEqual(rows["db1"][7], "plan")

    def test_2_real_run_patches_two_and_says_why_the_others_did_not(self):
        run, output, recap = self.fleet()
        self.assertNotEqual(run.returncode, 0, "two hosts failed")
        for host in ("db1", "db2"):
            self.assertEqual((recap[host]["changed"], recap[host]["failed"]), (1, 0), output)
            self.assertEqual(self.recorded(host),
                             (["001_more.sql", "001_tables.sql", "002_rows.sql"], [12022]))
        for host in ("db3", "db4"):
            self.assertEqual(recap[host]["failed"], 1, output)
        self.assertEqual(self.recorded("db3"), ([], []))
        self.assertRegex(output, r"db3.*refused \(exit 2\): lockHeld")
        self.assertRegex(output, r"db4.*login failed \(exit 3\)")

        summary = self.summary()
        self.assertEqual(summary["db1"][2:7], ["0", "12022", "3", "0", "finished"])
        self.assertEqual(summary["db3"][2:7], ["0", "0", "0", "0", "refused: lockHeld"])
        self.assertEqual(summary["db4"][6], "failed: login failed")
        # A host whose jump host cannot be reached is unreachable in the recap and in the summary.
        self.assertEqual(recap["db5"]["unreachable"], 1, output)
        self.assertEqual(summary["db5"][6], "failed: unreachable", summary["db5"])
        self.assertIn("127.0.0.1 port 1", summary["db5"][8])
        # Each patched database's log on the controller, in its host's folder, named in the
        # summary.
        for host in ("db1", "db2"):
            logs = glob.glob(os.path.join(self.results, host, "*.log"))
            self.assertEqual([os.path.relpath(p, self.results) for p in logs], [summary[host][7]])
            with open(logs[0], encoding="utf-8") as f:
                self.assertIn("Total de erros: 0", f.read())
        self.assertNotEqual(summary["db1"][7].split("/")[1], summary["db2"][7].split("/")[1],
                            "two runs, two logs")
        self.assertEqual(glob.glob(os.path.join(self.results, "db3", "*.log")), [],
                         "a run refused at the lock saves no log")
        self.check_fleet_report(summary)
        for path in glob.glob(os.path.join(self.results, "**", "*"), recursive=True) + \
                glob.glob(os.path.join(self.release, "logs", "*")):
            if os.path.isfile(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                self.assertNotIn(PASSWORD, text, path)
                self.assertNotIn(WRONG_PASSWORD, text, path)

    def check_fleet_report(self, summary):
        """One row per database, in its outcome's group, linking its own log and run report."""
        dom, groups, rows = self.fleet_report()
        self.assertEqual(dom.title, "Quillmark fleet report: 5 databases")
        self.assertEqual({k: v for k, v in groups.items() if v},
                         {"ran": ["db1", "db2"], "refused": ["db3"], "failed": ["db4"],
                          "unreachable": ["db5"]})
        self.assertEqual(rows["db1"][1:6], ["127.0.0.1:%d" % self.servers["db1"].port,
                                            "0 → 12022", "finished", "3", "0"])
        self.assertEqual(rows["db1"][7], "log · run report")
        self.assertEqual(rows["db3"][7], "run report", "a refusal has its page, not a log")
        self.assertEqual(rows["db5"][7], "-")
        self.assertIn("127.0.0.1 port 1", rows["db5"][8])
        self.assertIn('%s/%s' % ("db1", os.path.basename(summary["db1"][7])), dom.links)
        for link in dom.links:
            self.assertTrue(os.path.isfile(os.path.join(self.results, link)), link)
        page = glob.glob(os.path.join(self.results, "db1", "*.html"))
        self.assertEqual([os.path.splitext(p)[0] for p in page],
                         [os.path.splitext(os.path.join(self.results, summary["db1"][7]))[0]],
                         "the run report beside the log, under its name")
        run = Dom(chromium.dump_dom(page[0]))
        self.assertEqual(run.title, "Quillmark run report: dbVantorel on 127.0.0.1:%d"
                         % self.servers["db1"].port)
        self.assertEqual(run.ids["release"], "0 → 12022")
        chromium.screenshot(os.path.join(self.results, "report.html"), "fleet-report.png", 1600, 1500)
        chromium.screenshot(page[0], "fleet-run-report-db1.png", 1600, 1000)

    def test_3_second_run_changes_nothing(self):
        before = {host: self.recorded(host) for host in SERVED}
        run, output, recap = self.fleet()
        for host in ("db1", "db2"):
            self.assertEqual((recap[host]["changed"], recap[host]["failed"]), (0, 0), output)
        self.assertEqual({host: self.recorded(host) for host in SERVED}, before)
        self.assertEqual(self.summary()["db1"][2:7], ["12022", "12022", "0", "0", "up to date"])
        groups = self.fleet_report()[1]
        self.assertEqual(groups["up-to-date"], ["db1", "db2"])


class PlanTest(PlaybookCase):
    """Reviewed once, applied exactly: a check run keeps each database's plan on the controller
    and lists the plans in plan-ids.yml; the real run given that file runs a database whose plan
    still holds and refuses, running nothing, one whose plan changed since."""

    # host: what happens to it between the check and the run
    CHANGES = ("unchanged", "edited", "added", "recorded_between", "not_reviewed")
    HOSTS = CHANGES

    @classmethod
    def setUpClass(cls):
        cls.make_work()
        cls.servers = {}
        try:
            for host in cls.HOSTS:
                cls.servers[host] = ServerProcess(user=USER, password=PASSWORD)
        except Exception:
            cls.tearDownClass()
            raise
        hosts = {}
        for host in cls.HOSTS:
            # A release folder each, so that one host's change is its own.
            release = os.path.join(cls.work, "release-" + host)
            shutil.copytree(cls.release, release)
            hosts[host] = {"quillmark_port": cls.servers[host].port, "quillmark_release_dir": release}
        inventory(cls.work, dict(cls.common_vars(), quillmark_encrypt="optional"), hosts)

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def folder(self, host, *path):
        return os.path.join(self.work, "release-" + host, *path)

    def sent(self, host):
        return [r["text"] for r in self.servers[host].records("batch")]

    def test_reviewed_plans_run_exactly_and_changed_ones_are_refused(self):
        reviewed = [h for h in self.HOSTS if h != "not_reviewed"]
        run, output, recap, started = self.playbook(reviewed, "--check", "--limit", ",".join(reviewed))
        self.assertEqual(run.returncode, 0, output)
        summary = self.summary()
        ids = {}
        for host in reviewed:
            plan_id = summary[host][9]
            self.assertRegex(plan_id, "^[0-9a-f]{64}$", summary[host])
            ids[host] = plan_id
            # The plan's T-SQL beside the host's log on the controller, and on the host.
            with open(os.path.join(self.results, host, "plan_%s.sql" % plan_id), encoding="utf-8") as f:
                text = f.read()
            self.assertIn("-- Plan: %s\n" % plan_id, text)
            self.assertIn("create table tFleet (id int not null)", text)
            self.assertTrue(os.path.exists(self.folder(host, "logs", "plan_%s.sql" % plan_id)))
            self.assertEqual([t for t in self.sent(host) if "tFleet" in t], [], "a plan runs nothing")
        # Same databases, same release: the same plan.
        self.assertEqual(len(set(ids.values())), 1, ids)
        plan_ids = os.path.join(self.results, "plan-ids.yml")
        with open(plan_ids, encoding="utf-8") as f:
            listed = dict(re.findall(r'^  "(\S+)": "([0-9a-f]{64})"$', f.read(), re.M))
        self.assertEqual(listed, ids)

        # Between the review and the run.
        with open(self.folder("edited", "01_base", "002_rows.sql"), "a", encoding="utf-8") as f:
            f.write("select 2\r\n")
        write(self.folder("added", "02_more", "002_added.sql"), "select 3\r\n")
        with open(self.folder("added", "02_more.patch"), "a", encoding="utf-8") as f:
            f.write("002_added.sql\r\n")
        between = subprocess.run(
            [PROGRAM, "baseline", "--yes", "--through", "01_base\\001_tables.sql", "--server",
             "127.0.0.1", "--port", str(self.servers["recorded_between"].port), "--user", USER,
             "--dir", self.folder("recorded_between"), "--encrypt", "optional"],
            env=dict(os.environ, QUILLMARK_PASSWORD=PASSWORD), capture_output=True, text=True)
        self.assertEqual(between.returncode, 0, between.stdout + between.stderr)
        before = {host: len(self.sent(host)) for host in self.HOSTS}

        run, output, recap, started = self.playbook(self.HOSTS, "-e", "@" + plan_ids)
        summary = self.summary()
        self.assertEqual((recap["unchanged"]["changed"], recap["unchanged"]["failed"]), (1, 0), output)
        self.assertEqual(self.recorded("unchanged"),
                         (["001_more.sql", "001_tables.sql", "002_rows.sql"], [12022]))
        self.assertIn("--plan %s" % ids["unchanged"], started)
        self.assertEqual(summary["unchanged"][9], ids["unchanged"])
        # (host, the difference the detail names)
        refused = (("edited", "01_base\\002_rows.sql"), ("added", "02_more\\002_added.sql"),
                   ("recorded_between", "01_base\\001_tables.sql"))
        for host, difference in refused:
            with self.subTest(host=host):
                self.assertEqual(recap[host]["failed"], 1, output)
                self.assertEqual(summary[host][6], "refused: planChanged", summary[host])
                self.assertIn(difference, summary[host][8])
                sent = self.sent(host)[before[host]:]
                self.assertEqual([t for t in sent if "tFleet" in t or "tPatchVer" in t and "insert" in t],
                                 [], "nothing of the plan may run")
        self.assertEqual(self.recorded("edited"), ([], []))
        self.assertEqual(self.recorded("recorded_between")[0], ["001_tables.sql"])
        # A database the check never saw has no reviewed plan: its program never starts.
        self.assertEqual(recap["not_reviewed"]["failed"], 1, output)
        self.assertIn("no plan was reviewed for this database", summary["not_reviewed"][8])
        self.assertNotIn(" --port %d " % self.servers["not_reviewed"].port, started)
        self.assertEqual(self.sent("not_reviewed"), [])
        # The fleet report shows each database's plan; the run report the plan it was bound to.
        _, groups, rows = self.fleet_report()
        self.assertEqual(groups["ran"], ["unchanged"])
        self.assertEqual(groups["refused"], ["added", "edited", "recorded_between"])
        self.assertEqual(groups["failed"], ["not_reviewed"])
        self.assertEqual(rows["edited"][6], ids["edited"])
        page = glob.glob(os.path.join(self.results, "unchanged", "*.html"))
        self.assertEqual(len(page), 1, page)
        self.assertEqual(Dom(chromium.dump_dom(page[0])).ids["plan"], ids["unchanged"])
        refused = glob.glob(os.path.join(self.results, "edited", "*.html"))
        self.assertEqual(len(refused), 1, refused)
        dom = Dom(chromium.dump_dom(refused[0]))
        self.assertEqual(dom.ids["plan"], ids["edited"])
        self.assertIn("Atenção, o plano mudou desde a revisão !", dom.ids["ending"])

    def rows(self, host, sql):
        client = RawClient(self.servers[host].port)
        try:
            client.login(user=USER, password=PASSWORD, database="dbVantorel")
            tokens = client.batch(sql)
        finally:
            client.close()
        return [t[1] for t in tokens if t[0] == "row"]

    def recorded(self, host):
        if not self.rows(host, "select OBJECT_ID('tQuillmark')")[0][0]:
            return [], []
        return (sorted(r[0] for r in self.rows(host, "select patchfile from tQuillmark")),
                [r[0] for r in self.rows(host, "select patchver from tPatchVer order by 1")])


@unittest.skipUnless(os.geteuid() == 0, "su to root without a password needs root")
class BecomeTest(PlaybookCase):
    """With become, the log is read on the host as the become user and written on the controller
    as it is there."""

    @classmethod
    def setUpClass(cls):
        cls.make_work()
        cls.server = ServerProcess(user=USER, password=PASSWORD)
        inventory(cls.work, dict(cls.common_vars(), quillmark_encrypt="optional"),
                  {"db1": {"quillmark_port": cls.server.port, "ansible_become": True,
                           "ansible_become_method": "su", "ansible_become_user": "root"}})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_log_kept_through_become(self):
        run, output, recap, started = self.playbook(["db1"], "-vvv")
        self.assertEqual((recap["db1"]["changed"], recap["db1"]["failed"]), (1, 0), output)
        self.assertIn("AnsiballZ_slurp.py", output, "the log read as the become user")
        kept = self.summary()["db1"][7]
        logs = glob.glob(os.path.join(self.release, "logs", "*.log"))
        self.assertEqual(len(logs), 1, logs)
        self.assertEqual(kept, "db1/" + os.path.basename(logs[0]))
        with open(logs[0], "rb") as there, open(os.path.join(self.results, kept), "rb") as here:
            self.assertEqual(here.read(), there.read())


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def signed_certificate(folder, names):
    """A test authority and a server certificate it signed for names; returns the authority,
    the certificate and its key."""
    os.makedirs(folder)
    path = functools.partial(os.path.join, folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Quillmark Fleet Test CA",
            "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", path("ca.key"), "-out", path("ca.pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + names[0],
            "-keyout", path("key.pem"), "-out", path("cert.csr"))
    alternatives = ",".join(("IP:" if n[0].isdigit() else "DNS:") + n for n in names)
    write(path("cert.ext"), "subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                            "extendedKeyUsage=serverAuth\n" % alternatives)
    openssl("x509", "-req", "-in", path("cert.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
            "-CAcreateserial", "-days", "2", "-extfile", path("cert.ext"), "-out", path("cert.pem"))
    return path("ca.pem"), path("cert.pem"), path("key.pem")


class EncryptionTest(PlaybookCase):
    """The module's encryption options against servers that demand TLS, one host per case, in
    check mode (the program's status logs in as a run does)."""

    # host: (server, role variables, expected failure text or None for a login in TLS)
    CASES = {
        "untrusted": ("ours", {}, "not signed by an authority this computer trusts"),
        "authority": ("ours", {"quillmark_ca_file": "CA"}, None),
        "trusted": ("ours", {"quillmark_trust_server_certificate": True}, None),
        "wrong_name": ("other", {"quillmark_ca_file": "CA"}, "does not name 127.0.0.1"),
        "named": ("other", {"quillmark_ca_file": "CA",
                            "quillmark_host_name_in_certificate": "db.example.test"}, "named"),
        # A server that forces strict encryption (TDS 8.0).
        "strict": ("strict", {"quillmark_ca_file": "CA", "quillmark_encrypt": "strict"}, "strict"),
        "strict_trusted": ("strict", {"quillmark_encrypt": "strict",
                                      "quillmark_trust_server_certificate": True},
                           "always checks the server's certificate"),
        "mandatory_to_strict": ("strict", {"quillmark_ca_file": "CA"},
                                "a server that forces strict encryption"),
        # Refused before the program starts; a port of their own (nothing listens on it) shows
        # whether it started.
        "doubled": (2, {"quillmark_encrypt": "optional",
                        "quillmark_extra_args": ["--encrypt", "mandatory"]},
                    "encrypt given both as an option and in extra_args"),
        "no_such_choice": (3, {"quillmark_encrypt": "sometimes"},
                           "quillmark_encrypt must be one of"),
    }

    @classmethod
    def port(cls, server):
        return server if isinstance(server, int) else cls.servers[server].port

    @classmethod
    def setUpClass(cls):
        cls.make_work()
        cls.servers = {}
        try:
            for name, names, extra in (("ours", ["localhost", "127.0.0.1"], ()),
                                       ("other", ["db.example.test"], ()),
                                       ("strict", ["localhost", "127.0.0.1"], ("--strict", "forced"))):
                cls.ca, cert, key = signed_certificate(os.path.join(cls.work, name), names)
                cls.servers[name] = ServerProcess("--encryption", "required", "--tls-cert", cert,
                                                  "--tls-key", key, *extra, user=USER,
                                                  password=PASSWORD)
                # The certificate stays where the server can read it; the authority is this one's.
                cls.servers[name].ca = cls.ca
        except Exception:
            cls.tearDownClass()
            raise
        hosts = {}
        for host, (server, variables, _) in cls.CASES.items():
            variables = dict((k, cls.servers[server].ca if v == "CA" else v) for k, v in variables.items())
            hosts[host] = dict(variables, quillmark_port=cls.port(server))
        inventory(cls.work, cls.common_vars(), hosts)

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_each_choice_reaches_the_program_and_decides_the_login(self):
        run, output, recap, started = self.playbook(self.CASES, "--check")
        summary = self.summary()
        lines = started.splitlines()
        for host, (server, variables, says) in self.CASES.items():
            with self.subTest(host=host):
                runs = [line for line in lines if " --port %d " % self.port(server) in line]
                self.assertEqual(runs == [], isinstance(server, int), runs)
                if says is None:
                    self.assertEqual(recap[host]["failed"], 0, output)
                    self.assertEqual(summary[host][6], "would apply 3", summary[host])
                elif says in ("named", "strict"):
                    # Where the library cannot check another name or do TDS 8.0, the program
                    # says so.
                    self.assertIn(summary[host][6], ("would apply 3", "failed: login failed"))
                    self.assertEqual(recap[host]["failed"], int(summary[host][6] != "would apply 3"))
                    if recap[host]["failed"]:
                        self.assertIn("needs FreeTDS 1.5 or later", summary[host][8])
                else:
                    self.assertEqual(recap[host]["failed"], 1, output)
                    self.assertIn(says, summary.get(host, [""] * 9)[8] + output)
                if "quillmark_ca_file" in variables:
                    self.assertIn(" --ca-file=%s" % self.servers[server].ca, "".join(runs))
                if "quillmark_trust_server_certificate" in variables:
                    self.assertIn(" --trust-server-certificate", "".join(runs))
                if "quillmark_host_name_in_certificate" in variables:
                    self.assertIn(" --host-name-in-certificate=db.example.test", "".join(runs))
        logins = self.servers["ours"].records("login")
        self.assertTrue(logins and all(r["session_encrypted"] for r in logins if r["accepted"]), logins)
        # Under strict nothing but the login inside TLS 1.3 with tds/8.0; the others never got in.
        strict = self.servers["strict"]
        self.assertEqual(bool(strict.records("tls")), summary["strict"][6] == "would apply 3")
        for r in strict.records("tls"):
            self.assertEqual((r["alpn"], r["first_bytes"][:2]), ("tds/8.0", "16"), r)
        self.assertTrue(all(not r["tds8"] for r in strict.records("prelogin") if r["follows"] == "refused"))


if __name__ == "__main__":
    unittest.main()
