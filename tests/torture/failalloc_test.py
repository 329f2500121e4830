# SPDX-License-Identifier: Apache-2.0
"""The failing allocator (libdbupdate_failalloc.so) on failalloc_probe, whose
last nine allocations are one of each kind: the Nth counted allocation fails
alone, every one from the Nth on fails, the count and the backtrace of the
first failure are written, also when the process ends through _exit."""

import os
import subprocess
import tempfile
import unittest

KINDS = ["malloc", "calloc", "realloc", "posix_memalign", "aligned_alloc", "memalign", "valloc", "pvalloc",
         "strdup"]


def probe(*args, **settings):
    """Runs the probe under the allocator with FAILALLOC_`settings`; gives
    (exit status, {kind: outcome}, count written, backtrace text)."""
    with tempfile.TemporaryDirectory(prefix="failalloc-") as scratch:
        count_file, trace_file = os.path.join(scratch, "count"), os.path.join(scratch, "trace")
        env = {"PATH": "/usr/bin:/bin", "LD_PRELOAD": os.environ["FAILALLOC_LIBRARY"],
               "FAILALLOC_COUNT_FILE": count_file, "FAILALLOC_BACKTRACE_FILE": trace_file}
        env.update({f"FAILALLOC_{name.upper()}": str(value) for name, value in settings.items()})
        proc = subprocess.run([os.environ["FAILALLOC_PROBE"], *args], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30, check=False)
        lines = proc.stdout.decode().splitlines()
        outcomes = {line.split(" ", 1)[0]: line.split(" ", 1)[1] for line in lines}
        with open(count_file, encoding="ascii") as f:
            count = int(f.read())
        trace = ""
        if os.path.exists(trace_file):
            with open(trace_file, encoding="utf-8", errors="replace") as f:
                trace = f.read()
        return proc.returncode, outcomes, count, trace


class FailingAllocator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        status, outcomes, cls.total, trace = probe()
        assert status == 0 and set(outcomes.values()) == {"ok"} and trace == "", (status, outcomes, trace)
        cls.first = cls.total - len(KINDS) + 1  # the number of the probe's first allocation

    def test_the_nth_allocation_alone_fails_with_enomem_and_its_place_is_recorded(self):
        for index, kind in enumerate(KINDS):
            with self.subTest(kind=kind):
                status, outcomes, count, trace = probe(nth=self.first + index)
                self.assertEqual(status, 0)
                self.assertEqual(outcomes, {k: "failed ENOMEM" if k == kind else "ok" for k in KINDS})
                self.assertEqual(count, self.total)
                self.assertTrue(trace.startswith(f"allocation {self.first + index} of "), trace)
                self.assertTrue(trace.splitlines()[0].endswith(" (main), in main"), trace)
                self.assertIn("failalloc_probe_allocations", trace)

    def test_a_failure_before_main_is_marked_so(self):
        _, _, _, trace = probe(nth=1)
        self.assertTrue(trace.startswith("allocation 1 of "), trace)
        self.assertTrue(trace.splitlines()[0].endswith(", before main"), trace)

    def test_every_allocation_from_the_nth_on_fails(self):
        for index, kind in enumerate(KINDS):
            with self.subTest(kind=kind):
                status, outcomes, count, trace = probe(**{"from": self.first + index})
                self.assertEqual(status, 0)
                self.assertEqual(outcomes, {k: "failed ENOMEM" if i >= index else "ok" for i, k in enumerate(KINDS)})
                # Only the first failure is recorded.
                self.assertEqual(trace.count("allocation "), 1, trace)

    def test_the_count_is_written_when_the_process_ends_through_exit_underscore(self):
        status, outcomes, count, _ = probe("_exit", nth=self.first)
        self.assertEqual((status, outcomes["malloc"], count), (3, "failed ENOMEM", self.total))

    def test_numbers_outside_the_run_or_malformed_fail_nothing(self):
        for settings in ({"nth": self.total + 1}, {"from": self.total + 1}, {"nth": "12x"}, {"from": "-1"}):
            with self.subTest(settings=settings):
                status, outcomes, count, trace = probe(**settings)
                self.assertEqual((status, set(outcomes.values()), count, trace), (0, {"ok"}, self.total, ""))


if __name__ == "__main__":
    unittest.main()
