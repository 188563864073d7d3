"""scripts/lib/apt.sh while another package manager holds apt's locks, against a stand-in for
apt-get that answers as apt does (its own "Could not get lock" lines, exit 100)."""

import os
import subprocess
import tempfile
import unittest

SOURCE = os.environ["QUILLMARK_SOURCE_DIR"]

# Holds the package lists for the first LISTS_HELD updates, dpkg's lock for an install that does
# not wait (DPkg::Lock::Timeout=0) while DPKG_HELD is set; writes each call to CALLS.
FAKE_APT_GET = r"""#!/bin/bash
echo "$*" >> "$CALLS"
case " $* " in
*" update "*)
    n=$(cat "$CALLS.updates" 2>/dev/null || echo 0)
    echo $((n + 1)) > "$CALLS.updates"
    if [ "$n" -lt "${LISTS_HELD:-0}" ]; then
        echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
        echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
        exit 100
    fi ;;
*" install "*)
    if [ -n "${NO_SUCH_PACKAGE:-}" ]; then
        echo "E: Unable to locate package $NO_SUCH_PACKAGE" >&2
        exit 100
    fi
    if [ -n "${DPKG_HELD:-}" ] && [[ " $* " == *" DPkg::Lock::Timeout=0 "* ]]; then
        echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4343 (unattended-upgr)" >&2
        echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
        exit 100
    fi
    echo "Setting up ${*: -1} ..." ;;
esac
exit 0
"""


class AptLockTest(unittest.TestCase):
    def run_install(self, **settings):
        """apt_install of one package; its exit code, standard error and the apt-get calls."""
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        fake = os.path.join(folder.name, "apt-get")
        with open(fake, "w", encoding="utf-8") as f:
            f.write(FAKE_APT_GET)
        os.chmod(fake, 0o755)
        calls = os.path.join(folder.name, "calls")
        env = dict(os.environ, PATH=folder.name + os.pathsep + os.environ["PATH"], CALLS=calls)
        env.pop("QUILLMARK_APT_LOCK_WAIT", None)
        env.update(settings)
        script = ('source "%s/scripts/lib/apt.sh"; apt_sudo() { "$@"; }; apt_lock_retry=0; '
                  'apt_install qt6-base-dev' % SOURCE)
        run = subprocess.run(["bash", "-c", script], capture_output=True, text=True, env=env,
                             timeout=60)
        with open(calls, encoding="utf-8") as f:
            return run.returncode, run.stderr.splitlines(), f.read().splitlines()

    def waits(self, lines):
        return [l for l in lines if l.startswith("apt: ")]

    def test_a_held_lock_is_told_once_before_the_wait_and_apt_lines_stay_out(self):
        cases = [
            ("package lists", {"LISTS_HELD": "3"},
             "apt: another package manager holds apt's lock (/var/lib/apt/lists/lock, process 4242 "
             "(apt-get)); waiting for it to finish, at most 600 seconds (QUILLMARK_APT_LOCK_WAIT)..."),
            ("dpkg", {"DPKG_HELD": "1", "QUILLMARK_APT_LOCK_WAIT": "90"},
             "apt: another package manager holds apt's lock (/var/lib/dpkg/lock-frontend, process "
             "4343 (unattended-upgr)); waiting for it to finish, at most 90 seconds "
             "(QUILLMARK_APT_LOCK_WAIT)..."),
        ]
        for name, settings, line in cases:
            with self.subTest(name):
                code, err, calls = self.run_install(**settings)
                self.assertEqual(code, 0, err)
                self.assertEqual(self.waits(err), [line])
                self.assertEqual([l for l in err if "Could not get lock" in l or "Unable to" in l], [])
                installs = [c for c in calls if " install " in c]
                if name == "dpkg":
                    # The wait itself is apt-get's, on dpkg's lock, for the time given.
                    self.assertIn("DPkg::Lock::Timeout=0", installs[0])
                    self.assertIn("DPkg::Lock::Timeout=90", installs[1])
                    self.assertEqual(len(installs), 2)
                else:
                    self.assertEqual(len([c for c in calls if " update " in c]), 4)
                    self.assertEqual(len(installs), 1)

    def test_nothing_is_said_without_a_wait_and_other_failures_show_as_apt_gave_them(self):
        code, err, calls = self.run_install()
        self.assertEqual((code, self.waits(err)), (0, []))
        code, err, _ = self.run_install(NO_SUCH_PACKAGE="qt6-base-dev")
        self.assertEqual(code, 100)
        self.assertEqual(err, ["E: Unable to locate package qt6-base-dev"])

    def test_a_wait_that_runs_out_shows_apt_own_lines(self):
        code, err, calls = self.run_install(LISTS_HELD="1000", QUILLMARK_APT_LOCK_WAIT="1")
        self.assertEqual(code, 100)
        self.assertEqual(len(self.waits(err)), 1, err)
        self.assertIn("E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 "
                      "(apt-get)", err)
        self.assertEqual([c for c in calls if " install " in c], [], "no install after a failed update")


if __name__ == "__main__":
    unittest.main()
