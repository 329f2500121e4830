# SPDX-License-Identifier: Apache-2.0
"""scripts/local_run.py, as scripts/demo runs it: a whole run on servers of
its own, and nothing left behind afterwards, also when it is interrupted."""

import os
import re
import signal
import subprocess
import sys
import unittest

from harness import job

LOCAL_RUN = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                         "scripts", "local_run.py")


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


if __name__ == "__main__":
    unittest.main()
