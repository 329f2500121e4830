# SPDX-License-Identifier: Apache-2.0
"""Feed answers built to make the job spend memory: a domain feed refused for
an element of the wrong kind, a gzip bomb, a plain body past the limit, and
trailer fields without end after a chunked body. Each run of the real binary
ends with the dated fatal line and exit status 1, its peak resident set size
stays near what the body itself takes, and the table keeps the two seed rows
that a fatal stop in the feed step leaves."""

import gzip
import os
import re
import time
import unittest

from harness import feed, job, mariadb
from harness.job import FATAL_STAMP, run_job_measured

MIB = 1024 * 1024


@unittest.skipUnless(os.access("/usr/bin/time", os.X_OK), "needs GNU time (Debian package time)")
class HostileBody(unittest.TestCase):
    def setUp(self):
        self.db = mariadb.create_test_database("hostile_body")
        self.addCleanup(self.db.drop)

    def run_fatal(self, feed_reply, message: bytes) -> int:
        """Runs the job against a feed whose /v2/all answer is `feed_reply`;
        checks the fatal stop and the table, and gives the peak memory."""
        the_plan = {"/v2/dbsize": [{"body": "3"}], "/v2/all": [feed_reply]}
        with feed.Service(the_plan) as service:
            result, peak_kib = run_job_measured("", env=service.environment(**self.db.settings))
        peak_bytes = peak_kib * 1024
        self.assertEqual(result.status, 1, result.stderr[-2000:])
        self.assertTrue(result.stdout.endswith(b"Status code:  200\n"), result.stdout)
        self.assertRegex(result.stderr, FATAL_STAMP + re.escape(message) + b"\n$")
        self.assertEqual([row[0] for row in mariadb.phish_rows(self.db.name)], [1, 2])
        return peak_bytes

    def test_a_refused_feed_costs_about_its_body(self):
        # 64 MiB of two-byte elements: an entry table for them would be eight
        # times the body. Sent gzipped, to keep the transfer short.
        count = 32 * MIB
        cases = [
            ("numbers", b"[" + b"0," * (count - 1) + b"0]", b"number"),
            ("texts, then an object", b"[" + b'"",' * (count // 2) + b"{}]", b"object"),
        ]
        for name, body, kind in cases:
            with self.subTest(name):
                peak = self.run_fatal({"body": body, "gzip": "gzip"},
                                      b"cannot decode " + kind + b" into a domain feed entry (a text)")
                if not job.sanitized():  # the allocator's quarantine alone holds 256 MiB
                    self.assertLess(peak, 2 * len(body) + 64 * MIB, f"{name}: peak {peak / MIB:.0f} MiB")

    def test_a_body_past_the_limit_stops_there(self):
        # 64 members of 64 MiB of zeros each: about 4 MiB that unpack to 4 GiB.
        member = gzip.compress(b"0" * (64 * MIB), compresslevel=9)
        bomb = member * 64
        self.assertLess(len(bomb), 5 * MIB)
        cases = [
            ("gzip bomb", {"body": bomb, "headers": [["Content-Encoding", "gzip"]]}),
            ("plain body one byte past the limit", {"body": b"[" + b" " * (1024 * MIB - 1) + b"]"}),
        ]
        # Under a sanitizer every growth of the body is a copy, and freed
        # blocks wait in quarantine.
        bound = (2048 if job.sanitized() else 1024 + 128) * MIB
        for name, reply in cases:
            with self.subTest(name):
                peak = self.run_fatal(reply, b"response body exceeds the 1 GiB limit")
                self.assertLess(peak, bound, f"{name}: peak {peak / MIB:.0f} MiB")

    def test_endless_trailer_fields_count_towards_the_head_limit(self):
        # The HTTP library keeps every field it hands over: without a bound
        # the run grew by the trailers' size, for as long as they came.
        started = time.monotonic()
        peak = self.run_fatal({"body": '["x.example"]', "chunked": True, "trailers": "endless"},
                              b"response headers too large (more than 10485760 bytes, trailers included)")
        self.assertLess(time.monotonic() - started, 30)
        if not job.sanitized():
            self.assertLess(peak, 128 * MIB, f"peak {peak / MIB:.0f} MiB")


if __name__ == "__main__":
    unittest.main()
