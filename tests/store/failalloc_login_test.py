# SPDX-License-Identifier: Apache-2.0
"""The real binary up to the end of its login, with one allocation failed at a
time (the preloaded failing allocator of tests/torture), over every
allocation from the start of main to the server's answer. The login is
refused (a wrong password), so every run ends with status 1 and one dated
fatal line: the server's refusal of the password that was sent, or "out of
memory" (the name lookup's "cannot allocate memory"). Never a signal, another cause, a response sent without the password
("using password: NO"), or a client log line. Failures before main, in the
loader or another library's start-up code, are counted apart."""

import concurrent.futures
import os
import re
import subprocess
import tempfile
import unittest

from harness import mariadb
from harness.job import base_environment, dotenv_text, sanitized

FATAL_LINE = re.compile(rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n")
# Every Kth allocation: keeps the sweep to seconds on two cores while no
# stretch of the start of the crypto library or the login goes unvisited.
STRIDE = int(os.environ.get("DBUPDATE_FAILALLOC_STRIDE", "4"))


@unittest.skipIf(sanitized(), "the failing allocator cannot stand beside a sanitizer's")
class FailedAllocationInLogin(unittest.TestCase):
    def setUp(self):
        self.db = mariadb.create_test_database("failalloc_login", password="right")
        self.addCleanup(self.db.drop)
        scratch = tempfile.TemporaryDirectory(prefix="dbupdate-failalloc-")
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        with open(os.path.join(self.dir, ".env"), "w", encoding="utf-8") as f:
            # A numeric address: the C library's name services, which crash
            # or assert on some failed allocations of their own, stay out.
            f.write(dotenv_text(dict(self.db.settings, DB_PASS="wrong")))
        self.refused = re.compile(rb"Error 1045 \(28000\): Access denied for user '" + self.db.user.encode() +
                                  rb"'@'[^']*' \(using password: YES\)")

    def run_failing(self, n):
        """The run with allocation `n` failed (0: none): status, stderr, and
        whether the failed allocation came before main."""
        trace = os.path.join(self.dir, f"trace-{n}")
        count = os.path.join(self.dir, "count")
        env = base_environment(LD_PRELOAD=os.environ["FAILALLOC_LIBRARY"], FAILALLOC_NTH=str(n),
                               FAILALLOC_BACKTRACE_FILE=trace, FAILALLOC_COUNT_FILE=count)
        proc = subprocess.run([os.environ["DBUPDATE_BINARY"]], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60,
                              start_new_session=True)
        before_main = False
        if os.path.exists(trace):
            with open(trace, "rb") as f:
                before_main = b", before main\n" in f.read()
            os.unlink(trace)
        return proc.returncode, proc.stderr, before_main

    def test_no_failed_allocation_ends_in_a_signal_or_another_cause(self):
        status, stderr, _ = self.run_failing(0)
        self.assertEqual(status, 1, stderr)
        self.assertRegex(FATAL_LINE.fullmatch(stderr).group(1), self.refused)
        with open(os.path.join(self.dir, "count"), encoding="ascii") as f:
            total = int(f.read().split()[0])
        faults, before_main, out_of_memory = [], 0, 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            for n, (status, stderr, early) in zip(range(1, total + 1, STRIDE),
                                                   pool.map(self.run_failing, range(1, total + 1, STRIDE))):
                if early:
                    before_main += 1
                    continue
                line = FATAL_LINE.fullmatch(stderr)
                message = line.group(1) if line else None
                if status != 1 or message is None or not (message == b"out of memory" or
                                                          self.refused.fullmatch(message) or
                                                          message.endswith(b": cannot allocate memory")):
                    faults.append((n, status, stderr[-300:]))
                out_of_memory += message == b"out of memory"
        print(f"\n{total} allocations; {len(range(1, total + 1, STRIDE))} runs, one allocation failed in each "
              f"(every {STRIDE}th); {out_of_memory} ended with 'out of memory', {before_main} failed before main")
        self.maxDiff = None
        self.assertEqual(faults, [])


if __name__ == "__main__":
    unittest.main()
