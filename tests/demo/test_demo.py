"""scripts/demo.sh on a machine without a display, as a newcomer meets it on a fresh server."""

import os
import select
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

SOURCE = os.environ["QUILLMARK_SOURCE_DIR"]
PROGRAM = os.environ["QUILLMARK_DEMO_PROGRAM"]


class DemoWithoutDisplayTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUILLMARK_PASSWORD")}
        env.update(QUILLMARK_DEMO_PROGRAM=PROGRAM, QUILLMARK_DEMO_DIR=self.folder.name)
        self.demo = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "demo.sh")],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                     start_new_session=True)
        self.addCleanup(self._end)

    def _end(self):
        if self.demo.poll() is None:
            os.killpg(self.demo.pid, signal.SIGKILL)
            self.demo.wait()
        self.demo.stdout.close()

    def read_until(self, marker, seconds=120):
        """What the demo printed up to the line holding `marker`."""
        text, deadline = b"", time.monotonic() + seconds
        while marker.encode() not in text.split(b"\n")[-1] or not text.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, "the demo never printed %r:\n%s" % (marker, text.decode()))
            ready, _, _ = select.select([self.demo.stdout], [], [], remaining)
            chunk = os.read(self.demo.stdout.fileno(), 4096) if ready else b""
            if ready and not chunk:
                self.fail("the demo ended before %r:\n%s" % (marker, text.decode()))
            text += chunk
            if marker.encode() in text and text.endswith(b"\n"):
                break
        return text.decode()

    def test_prints_the_command_line_and_a_hint_that_works_then_serves_until_stopped(self):
        out = self.read_until("Ctrl+C")
        lines = out.splitlines()
        demo = os.path.join(os.path.realpath(self.folder.name), "demo")
        authority = os.path.join(os.path.realpath(self.folder.name), "demo-tls", "ca.pem")
        self.assertIn("  program:       %s/quillmark" % demo, lines)
        self.assertTrue(any(l.startswith("  password:      in QUILLMARK_PASSWORD") for l in lines), out)
        self.assertIn("  authority:     %s (the demo server's, for --ca-file)" % authority, lines)
        self.assertTrue(os.path.isfile(authority))
        # The window is told to check the certificate against the same authority, not to trust it.
        self.assertIn('  Autoridade:    press "Autoridade (CA)..." and choose %s,' % authority, lines)
        self.assertNotIn("takes no authority file", out)
        self.assertFalse(any(l.lstrip().startswith('tick "Confiar') or ', and tick "Confiar' in l
                             for l in lines), out)
        self.assertIn("No display here", out)
        self.assertNotIn("xvfb-run", out, "a virtual display shows nobody the window")
        port = next(l.split()[-1] for l in lines if l.strip().startswith("Porta:"))

        # The printed status line works as it stands, the certificate checked against the
        # printed authority.
        status = next(l.strip() for l in lines if l.strip().startswith("QUILLMARK_PASSWORD="))
        words = shlex.split(status)
        self.assertEqual(words[1:3], [demo + "/quillmark", "status"])
        self.assertEqual(words[words.index("--ca-file") + 1], authority)
        self.assertEqual(words[words.index("--port") + 1], port)
        self.assertNotIn("--trust-server-certificate", words)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        checked = subprocess.run(["bash", "-c", status], capture_output=True, text=True, env=env,
                                 timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("new\t01_base\t001_create_tables.sql", checked.stdout)
        self.assertNotIn("não é verificado", checked.stderr)

        # Ctrl+C (here SIGINT to the script) stops the server and ends the demo.
        self.assertIsNone(self.demo.poll(), "the server stays up without a window")
        os.kill(self.demo.pid, signal.SIGINT)
        self.assertEqual(self.demo.wait(timeout=30), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", int(port)), timeout=2).close()
        self.assertFalse(os.path.exists(os.path.join(self.folder.name, "demo-tls", "key.pem")))

    @unittest.skipUnless(shutil.which("ansible-playbook"), "Debian's ansible-core is not installed")
    def test_the_printed_fleet_line_checks_then_runs_the_checked_plan(self):
        out = self.read_until("Ctrl+C")
        line = next(l.strip() for l in out.splitlines() if l.strip().startswith("(cd "))
        words = shlex.split(line.strip("()"))
        self.assertEqual(words[0:2], ["cd", os.path.join(SOURCE, "ansible", "examples", "demo")])
        env = {k: v for k, v in os.environ.items() if k != "QUILLMARK_PASSWORD"}
        env.update(ANSIBLE_HOME=os.path.join(self.folder.name, "ansible-home"),
                   ANSIBLE_LOCAL_TEMP=os.path.join(self.folder.name, "ansible-tmp"),
                   ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0")
        results = os.path.join(os.path.realpath(self.folder.name), "demo-fleet-results")

        def fleet():
            run = subprocess.run(["bash", "-c", line], capture_output=True, text=True, env=env,
                                 timeout=240)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertRegex(run.stdout, r"demo\s+: ok=\d+\s+changed=\d+\s+unreachable=0\s+failed=0")
            with open(os.path.join(results, "fleet-summary.tsv"), encoding="utf-8") as f:
                return dict(zip(*[l.split("\t") for l in f.read().splitlines()]))

        first = fleet()
        # The demo's failing batch is reported; the run went by the plan the check wrote.
        self.assertEqual((first["release_before"], first["release_after"], first["scripts_applied"],
                          first["failed_batches"], first["result"]),
                         ("0", "12022", "6", "1", "finished: failedBatches"), first)
        self.assertRegex(first["plan"], "^[0-9a-f]{64}$")
        with open(os.path.join(results, first["log"]), encoding="utf-8") as f:
            self.assertIn(" -> Plano conferido: %s\n" % first["plan"], f.read())
        self.assertTrue(os.path.isfile(os.path.join(results, "demo", "plan_%s.sql" % first["plan"])))
        self.assertEqual(fleet()["result"], "up to date")


if __name__ == "__main__":
    unittest.main()
