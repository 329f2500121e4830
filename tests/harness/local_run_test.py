# SPDX-License-Identifier: Apache-2.0
"""scripts/local_run.py, as scripts/demo runs it: a whole run on servers of
its own, and nothing left behind afterwards, also when it is interrupted."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from harness import job

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOCAL_RUN = os.path.join(ROOT, "scripts", "local_run.py")
CLEAR_SCREEN = "\x1b[2J"
EXPLANATION = re.compile(r"MariaDB runs in /\S+\.\nServing (\d+) generated domains from a LOCAL STAND-IN for "
                         r"\S+ \(a TLS server with a test CA, reached through a local CONNECT proxy\)\.\n"
                         r"The real feed and a real MySQL server are not contacted\.\n")


def start(count: int) -> subprocess.Popen:
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": os.environ["PYTHONPATH"], "TZ": "",
           "PYTHONDONTWRITEBYTECODE": "1"}
    return subprocess.Popen([sys.executable, LOCAL_RUN, job.binary(), str(count)], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def mariadbd_serving(directory: str) -> list:
    """The pids of mariadbd processes whose command line names `directory`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if b"mariadbd" in cmdline and directory.encode() in cmdline:
            found.append(int(pid))
    return found


def assert_explained_after_the_job(test: unittest.TestCase, output: str, count: int):
    """The job clears the screen as it starts: what the run is must be said
    again after the job's own output, not only before it."""
    after = output[output.rindex(CLEAR_SCREEN):]
    told = EXPLANATION.search(after)
    test.assertIsNotNone(told, after)
    test.assertEqual(int(told.group(1)), count)
    test.assertLess(after.index("Total number of rows affected"), told.start(), after)


class LocalRunTest(unittest.TestCase):
    def assert_nothing_left(self, output: str):
        scratch = re.search(r"MariaDB runs in (/\S+)/servers/mariadb\.", output).group(1)
        self.assertFalse(os.path.exists(scratch), output)
        self.assertEqual(mariadbd_serving(scratch), [])
        self.assertTrue(output.endswith("Stopped the local servers and removed their files.\n"), output)

    def test_a_whole_run_fills_the_table_from_the_schema_and_cleans_up(self):
        proc = start(40)
        output = proc.communicate(timeout=150)[0].decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 0, output)
        self.assertIn("Total number of rows affected: 40\n", output)
        self.assertIn("dbupdate exited with status 0; table phish now holds 42 rows. The first five:\n", output)
        assert_explained_after_the_job(self, output, 40)
        # id | Domain | Reporter | Evidence: the seed rows first, then the feed in order.
        rows = re.findall(r"^  (\d+) \| ([^|\n]*) \| ([^|\n]*) \| ([^|\n]*)$", output, re.MULTILINE)
        self.assertEqual([int(r[0]) for r in rows], [1, 2, 3, 4, 5])
        self.assertTrue(all(r[2] for r in rows[:2]) and not any(r[2] for r in rows[2:]), rows)
        self.assert_nothing_left(output)

    def test_an_interrupt_during_the_insert_loop_still_cleans_up(self):
        proc = start(5000)
        seen = b""
        while b"Status code:  200\n" not in seen:
            chunk = proc.stdout.read1(65536)
            if not chunk:
                break
            seen += chunk
        proc.send_signal(signal.SIGTERM)
        output = (seen + proc.communicate(timeout=120)[0]).decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 130, output)
        self.assertIn("\nInterrupted; cleaning up.\n", output)
        self.assertNotIn("Total number of rows affected", output)
        self.assert_nothing_left(output)


def tree(top: str) -> set:
    """Every path below `top`, relative to it."""
    found = set()
    for directory, subdirs, files in os.walk(top):
        for name in subdirs + files:
            found.add(os.path.relpath(os.path.join(directory, name), top))
    return found


class DemoTest(unittest.TestCase):
    """scripts/demo itself, in a copy of the checkout: it builds, runs, and
    leaves the copy as it found it."""

    def test_a_demo_leaves_the_checkout_as_it_was(self):
        listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], stdout=subprocess.PIPE, check=False)
        if listed.returncode != 0:
            self.skipTest("not a git checkout")
        with tempfile.TemporaryDirectory(prefix="dbupdate-demo-test-") as scratch:
            checkout = os.path.join(scratch, "checkout")
            for name in filter(None, listed.stdout.decode().split("\0")):
                source = os.path.join(ROOT, name)
                if os.path.isfile(source):
                    os.makedirs(os.path.dirname(os.path.join(checkout, name)), exist_ok=True)
                    shutil.copy2(source, os.path.join(checkout, name))
            before = tree(checkout)
            builds = os.path.join(scratch, "tmp")
            os.mkdir(builds)
            # No PYTHONDONTWRITEBYTECODE here: the demo must see to that itself.
            env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TZ": "", "TMPDIR": builds}
            proc = subprocess.run([os.path.join(checkout, "scripts", "demo"), "30"], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=900, check=False)
            output = proc.stdout.decode("utf-8", "replace")
            self.assertEqual(proc.returncode, 0, output)
            self.assertIn("dbupdate exited with status 0; table phish now holds 32 rows.", output)
            self.assertEqual(sorted(tree(checkout) - before), [])
            self.assertEqual(os.listdir(builds), [])
            assert_explained_after_the_job(self, output, 30)


if __name__ == "__main__":
    unittest.main()
