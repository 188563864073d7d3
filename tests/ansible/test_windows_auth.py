"""The collection's patch module with windows_auth: true, against a test server that verifies
Kerberos logins with its keytab and a KDC of the test's own: refused without a ticket, saying what
is missing, and run as the verified account with one."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "tds_server"))

import kerberos_realm  # noqa: E402
from installed_collection import collections_path  # noqa: E402
from tds_testkit import ServerProcess  # noqa: E402

PROGRAM = os.environ.get("QUILLMARK_EXECUTABLE", os.path.join(ROOT, "build", "bin", "quillmark"))


class WindowsAuthModuleTest(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="quillmark-winauth-")
        self.addCleanup(work.cleanup)
        self.work = work.name
        os.mkdir(os.path.join(self.work, "realm"))
        self.realm = kerberos_realm.Realm(os.path.join(self.work, "realm")).start()
        self.addCleanup(self.realm.stop)
        keytab = self.realm.path("server.keytab")
        self.server = ServerProcess("--kerberos-keytab", keytab, env=self.realm.env)
        self.addCleanup(self.server.stop)
        self.principal = "MSSQLSvc/127.0.0.1:%d" % self.server.port
        self.realm.add_service(self.principal, keytab)
        self.realm.add_user("alice", self.realm.path("alice.keytab"))
        self.release = os.path.join(self.work, "release")
        os.makedirs(os.path.join(self.release, "01_base"))
        for name, text in (("patch.ver", "3\r\n"), ("01_base.patch", "001_t.sql\r\n"),
                           (os.path.join("01_base", "001_t.sql"), "create table tW (n int null)\r\n")):
            with open(os.path.join(self.release, name), "w", encoding="utf-8", newline="") as f:
                f.write(text)

    def module(self):
        args = {"server": "127.0.0.1", "port": self.server.port, "windows_auth": True, "program": PROGRAM,
                "program_dir": self.release, "extra_args": ["--encrypt", "optional"]}
        env = dict(self.realm.env, ANSIBLE_COLLECTIONS_PATH=collections_path(),
                   ANSIBLE_HOME=os.path.join(self.work, "ansible-home"),
                   ANSIBLE_LOCAL_TEMP=os.path.join(self.work, "ansible-tmp"),
                   ANSIBLE_NOCOLOR="1",
                   ANSIBLE_LOCALHOST_WARNING="0", ANSIBLE_INVENTORY_UNPARSED_WARNING="0",
                   ANSIBLE_PYTHON_INTERPRETER=sys.executable)
        run = subprocess.run(["ansible", "localhost", "-m", "quillmark.sqlserver.patch_database",
                              "-a", json.dumps(args)], env=env, cwd=self.work, capture_output=True,
                             text=True, timeout=300)
        # "localhost | FAILED! => {...}": the outcome, then the module's result.
        head, arrow, result = run.stdout.partition(" => ")
        try:
            return head.split("|")[-1].strip(), json.loads(result)
        except ValueError:
            self.fail("no module result: %s%s" % (run.stdout, run.stderr))

    def test_patch_runs_as_the_verified_account_and_is_refused_without_a_ticket(self):
        outcome, refused = self.module()
        self.assertEqual(outcome, "FAILED!", refused)
        self.assertEqual(refused["exit_code"], 3, refused)
        self.assertIn("Windows Autentication needs a Kerberos ticket for the server's principal %s"
                      % self.principal, refused["msg"])
        self.assertEqual(self.server.records("login"), [])

        self.realm.kinit("alice", self.realm.path("alice.keytab"), self.realm.path("ccache"))
        outcome, done = self.module()
        self.assertEqual(outcome, "CHANGED", done)
        self.assertTrue(done["changed"], done)
        self.assertEqual(done["report"]["release"], 3, done["report"])
        logins = self.server.records("login")
        self.assertEqual([(r["user"], r["verified"], r["accepted"]) for r in logins],
                         [("QUILLMARK\\alice", True, True)] * 2, "status, then patch")


if __name__ == "__main__":
    unittest.main()
