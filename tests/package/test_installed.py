"""The Debian package once installed (scripts/test-package.sh installs it first and names it
in QUILLMARK_DEB): the files where a Debian administrator looks for them, the installed program
against the test server, and a two-host fleet through the collection as ansible-galaxy installs
it, driving that program."""

import fnmatch
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "tds_server"))
sys.path.insert(0, os.path.join(ROOT, "tests", "ansible"))

from installed_collection import build_and_install  # noqa: E402
from tds_testkit import PASSWORD, USER, ServerProcess  # noqa: E402

PROGRAM = "/usr/bin/quillmark"
PROGRAM_DIR = "/usr/lib/quillmark"
SCRIPTS = {"01_base": [("001_tables.sql", "create table tInstalled (id int not null)\r\n"),
                       ("002_rows.sql", "insert into tInstalled (id) values (1)\r\n")]}
RECAP = re.compile(r"^(\S+)\s+:\s+ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", re.M)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def write_release(folder):
    write(os.path.join(folder, "patch.ver"), "012022\r\n")
    for name, scripts in SCRIPTS.items():
        write(os.path.join(folder, name + ".patch"), "".join(s + "\r\n" for s, _ in scripts))
        for script, text in scripts:
            write(os.path.join(folder, name, script), text)


def dpkg_excluded(path):
    """Whether dpkg's configuration leaves `path` out (a container's path-exclude of /usr/share/man
    or /usr/share/doc) and path-include does not bring it back."""
    excluded = False
    files = ["/etc/dpkg/dpkg.cfg"] + sorted(glob.glob("/etc/dpkg/dpkg.cfg.d/*"))
    for name in files:
        try:
            with open(name, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for line in lines:
            option, _, pattern = line.strip().partition("=")
            if option in ("path-exclude", "path-include") and fnmatch.fnmatch(path, pattern):
                excluded = option == "path-exclude"
    return excluded


def run(args, cwd, **env):
    environment = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", **env)
    environment.pop("DISPLAY", None)
    environment.pop("WAYLAND_DISPLAY", None)
    return subprocess.run(args, cwd=cwd, env=environment, capture_output=True, text=True,
                          timeout=120)


class InstalledCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quillmark-installed-")
        self.release = os.path.join(self.work, "release")
        write_release(self.release)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)


class FilesTest(InstalledCase):
    def test_where_an_administrator_looks(self):
        self.assertEqual(os.path.realpath(PROGRAM), os.path.join(PROGRAM_DIR, "quillmark"))
        self.assertTrue(os.path.isfile(os.path.join(PROGRAM_DIR, "quillmark.installed")))
        contents = run(["dpkg-deb", "--contents", os.environ["QUILLMARK_DEB"]], self.work).stdout
        packed = [line.split()[5].lstrip(".") for line in contents.splitlines()]
        for path in ("/usr/share/applications/quillmark.desktop",
                     "/usr/share/icons/hicolor/scalable/apps/quillmark.svg",
                     "/usr/share/man/man1/quillmark.1.gz", "/usr/share/doc/quillmark/copyright",
                     "/usr/share/doc/quillmark/README.md.gz",
                     "/usr/share/doc/quillmark/changelog.gz"):
            self.assertIn(path, packed)
            self.assertEqual(os.path.isfile(path), not dpkg_excluded(path), path)
        if not dpkg_excluded("/usr/share/man/man1/quillmark.1.gz"):
            manual = run(["man", "-w", "quillmark"], self.work)
            self.assertEqual(manual.stdout.strip(), "/usr/share/man/man1/quillmark.1.gz",
                             manual.stderr)
            page = run(["man", "-P", "cat", "quillmark"], self.work, MANWIDTH="100").stdout
            for text in ("SYNOPSIS", "quillmark status CONNECTION", "--dir PATH",
                         "RELEASE FOLDER"):
                self.assertIn(text, page)
        desktop = run(["desktop-file-validate", "/usr/share/applications/quillmark.desktop"],
                      self.work)
        self.assertEqual((desktop.returncode, desktop.stdout), (0, ""))
        # The client library: the one the package ships beside the program, else the system's.
        shipped = os.path.join(PROGRAM_DIR, "libsybdb.so.5")
        depends = run(["dpkg-query", "-W", "-f=${Depends}", "quillmark"], self.work).stdout
        self.assertEqual("libsybdb5" in depends, not os.path.exists(shipped), depends)
        self.assertIn("qt6-translations-l10n", depends)
        self.assertTrue(os.path.isfile("/usr/share/qt6/translations/qtbase_pt_BR.qm"))

    def test_version_with_and_without_a_release(self):
        alone = run([PROGRAM, "--version"], self.work)
        self.assertEqual((alone.returncode, alone.stdout, alone.stderr), (0, "Quillmark 3.1\n", ""))
        for args, cwd in (([PROGRAM, "--version"], self.release),
                          ([PROGRAM, "--version", "--dir", self.release], self.work)):
            shown = run(args, cwd)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            self.assertEqual(shown.stdout.splitlines()[0], "Quillmark 3.1")
            self.assertIn("012022", shown.stdout)


class StatusTest(InstalledCase):
    def setUp(self):
        super().setUp()
        self.server = ServerProcess()

    def tearDown(self):
        self.server.stop()
        super().tearDown()

    def status(self, cwd, *extra):
        return run([PROGRAM, "status", "--server", "127.0.0.1", "--port", str(self.server.port),
                    "--user", USER, "--encrypt", "optional", "--json", *extra], cwd,
                   QUILLMARK_PASSWORD=PASSWORD)

    def test_status_of_the_current_folder_and_of_dir(self):
        for cwd, extra in ((self.release, ()), (self.work, ("--dir", self.release))):
            with self.subTest(cwd=cwd):
                shown = self.status(cwd, *extra)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                report = json.loads(shown.stdout)
                self.assertEqual(report["release"], 12022)
                self.assertEqual([(s["set"], s["script"], s["state"]) for s in report["scripts"]],
                                 [("01_base", "001_tables.sql", "new"),
                                  ("01_base", "002_rows.sql", "new")])
        # Nothing is ever looked for beside the installed program.
        self.assertFalse(os.path.exists(os.path.join(PROGRAM_DIR, "logs")))

    def test_the_client_library_the_package_decided_on(self):
        shipped = os.path.join(PROGRAM_DIR, "libsybdb.so.5")
        shown = run([PROGRAM, "status", "--server", "127.0.0.1", "--port", str(self.server.port),
                     "--user", USER, "--encrypt", "optional"], self.release,
                    QUILLMARK_PASSWORD=PASSWORD, LD_DEBUG="files")
        self.assertEqual(shown.returncode, 0, shown.stderr[-3000:])
        initialised = re.findall(r"calling init: (\S*libsybdb\.so\.5)", shown.stderr)
        self.assertEqual(len(initialised), 1, shown.stderr[-3000:])
        if os.path.exists(shipped):
            self.assertEqual(initialised[0], shipped)
        else:
            self.assertNotIn(PROGRAM_DIR, initialised[0])

    def test_a_folder_without_a_release_is_refused(self):
        shown = self.status(self.work)
        self.assertEqual(shown.returncode, 2)
        self.assertIn(os.path.join(self.work, "patch.ver"), shown.stdout + shown.stderr)


class FleetTest(InstalledCase):
    """Two databases patched through the installed collection's role and the installed program:
    the check run's plans, then the run bound to them."""

    def setUp(self):
        super().setUp()
        self.servers = {}
        for host in ("db1", "db2"):
            self.servers[host] = ServerProcess()
        self.tarball, self.collections = build_and_install(self.work)
        self.results = os.path.join(self.work, "results")
        hosts = {h: {"quillmark_port": s.port} for h, s in self.servers.items()}
        common = {"ansible_connection": "local", "ansible_python_interpreter": sys.executable,
                  "quillmark_server": "127.0.0.1", "quillmark_user": USER,
                  "quillmark_password": PASSWORD, "quillmark_encrypt": "optional",
                  "quillmark_program": PROGRAM, "quillmark_release_dir": self.release,
                  "quillmark_results_dir": self.results}
        write(os.path.join(self.work, "inventory.yml"),
              json.dumps({"all": {"children": {"databases": {"vars": common, "hosts": hosts}}}}))
        shutil.copy(os.path.join(ROOT, "tests", "ansible", "fleet.yml"), self.work)

    def tearDown(self):
        for server in self.servers.values():
            server.stop()
        super().tearDown()

    def playbook(self, *extra):
        env = {"ANSIBLE_COLLECTIONS_PATH": self.collections,
               "ANSIBLE_HOME": os.path.join(self.work, "ansible-home"),
               "ANSIBLE_LOCAL_TEMP": os.path.join(self.work, "ansible-tmp"),
               "ANSIBLE_NOCOLOR": "1", "ANSIBLE_RETRY_FILES_ENABLED": "0",
               "ANSIBLE_LOCALHOST_WARNING": "0"}
        done = run(["ansible-playbook", "-i", "inventory.yml", "fleet.yml", *extra], self.work,
                   **env)
        output = done.stdout + done.stderr
        recap = {m.group(1): tuple(map(int, m.groups()[1:])) for m in RECAP.finditer(output)}
        return done, output, recap

    def summary(self):
        with open(os.path.join(self.results, "fleet-summary.tsv"), encoding="utf-8") as f:
            return {line.split("\t")[0]: line.split("\t") for line in f.read().splitlines()[1:]}

    def test_check_then_the_reviewed_plans(self):
        listed = run(["ansible-galaxy", "collection", "list", "-p", self.collections,
                      "quillmark.sqlserver"], self.work,
                     ANSIBLE_HOME=os.path.join(self.work, "ansible-home"))
        self.assertIn(os.path.join(self.collections, "ansible_collections"), listed.stdout)
        self.assertRegex(listed.stdout, r"quillmark\.sqlserver\s+1\.0\.0")

        done, output, recap = self.playbook("--check", "--diff")
        self.assertEqual(done.returncode, 0, output)
        self.assertEqual(recap, {"db1": (2, 1, 0, 0), "db2": (2, 1, 0, 0)}, output)
        summary = self.summary()
        self.assertEqual({h: summary[h][6] for h in summary}, {"db1": "would apply 2",
                                                               "db2": "would apply 2"})
        for server in self.servers.values():
            self.assertFalse(any("tInstalled" in r["text"] for r in server.records("batch")))

        done, output, recap = self.playbook("-e", "@" + os.path.join(self.results, "plan-ids.yml"))
        self.assertEqual(done.returncode, 0, output)
        self.assertEqual(recap, {"db1": (2, 1, 0, 0), "db2": (2, 1, 0, 0)}, output)
        summary = self.summary()
        self.assertEqual({h: (summary[h][4], summary[h][6]) for h in summary},
                         {"db1": ("2", "finished"), "db2": ("2", "finished")})
        # The logs went to the release folder the role named, never beside the program.
        self.assertGreaterEqual(len(os.listdir(os.path.join(self.release, "logs"))), 2)
        self.assertFalse(os.path.exists(os.path.join(PROGRAM_DIR, "logs")))


if __name__ == "__main__":
    unittest.main()
