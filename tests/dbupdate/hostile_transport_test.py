# SPDX-License-Identifier: Apache-2.0
"""Whole runs of the real binary against a hostile or careless network side:
proxy settings whose password holds URL syntax, an exception list that the
HTTP library would read differently, a feed whose headers are too large, and
an SSL_CERT_FILE that names something other than a bounded regular file.
Each run that cannot finish must end with a dated fatal line and exit 1,
leave the table as the fatal stop leaves it (the two seed rows), show no
secret in any byte of its output, and end in bounded time and memory."""

import os
import re
import resource
import shutil
import tempfile
import time
import unittest
from unittest import mock

from harness import feed, mariadb
from harness.job import FATAL_STAMP, run_job

# Generous bounds for a run that fails at the first request.
MAX_SECONDS = 30
MAX_PEAK_KIB = 256 * 1024


class HostileTransport(unittest.TestCase):
    def setUp(self):
        self.db = mariadb.create_test_database("hostile_transport", password="Db-Pw-7731")
        self.addCleanup(self.db.drop)

    def run_job_with(self, service, **extra):
        started = time.monotonic()
        result = run_job("", env=service.environment(**self.db.settings, **extra), timeout=MAX_SECONDS * 2)
        self.assertLess(time.monotonic() - started, MAX_SECONDS)
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        self.assertLess(peak_kib, MAX_PEAK_KIB)
        return result

    def assertFatalStop(self, result, message_pattern: bytes):
        self.assertEqual(result.status, 1, result.stderr)
        self.assertRegex(result.stderr, b"^" + FATAL_STAMP + message_pattern + b"\n$")
        # Nothing lost beyond what the fatal stop leaves: the seeds.
        self.assertEqual(len(mariadb.phish_rows(self.db.name)), 2)

    def assertNothingLeaked(self, result, *secrets: bytes):
        for secret in (b"Db-Pw-7731",) + secrets:
            self.assertNotIn(secret, result.stdout + result.stderr)

    def test_a_proxy_password_never_reaches_the_output(self):
        # The two halves of each password stand around a character that
        # URL syntax gives a meaning; neither half may appear anywhere.
        with feed.Service({"/v2/dbsize": [{"body": "1"}], "/v2/all": [{"body": '["x.example"]'}]}) as service:
            port = service.proxy.port
            values = {
                "slash": f"http://op:Hx9Q/Vm2T@127.0.0.1:{port}",
                "question mark": f"http://op:Hx9Q?Vm2T@127.0.0.1:{port}",
                "hash": f"http://op:Hx9Q#Vm2T@127.0.0.1:{port}",
                "bad escape": f"http://op:Hx9Q%zzVm2T@127.0.0.1:{port}",
                "at sign": f"http://op:Hx9Q@Vm2T@127.0.0.1:{port}",
                "digits then slash": f"http://op:{port}/Hx9QVm2T@127.0.0.1:{port}",
                "no scheme": f"op:Hx9Q/Vm2T@127.0.0.1:{port}",
                "socks5 with a bad port": "socks5://op:Hx9Q:Vm2T@127.0.0.1:port",
                "valid, nobody listening": "http://op:Hx9Q:Vm2T@127.0.0.1:1",
            }
            for name, value in values.items():
                with self.subTest(name):
                    result = self.run_job_with(service, HTTPS_PROXY=value)
                    self.assertFatalStop(result, rb'Get "https://feed\.tidewatch\.example/v2/dbsize": .*')
                    self.assertNothingLeaked(result, b"Hx9Q", b"Vm2T")
            self.assertEqual(service.requests, [])

    def test_the_jobs_own_no_proxy_rules_are_the_only_ones(self):
        # A leading dot matches subdomains only: the feed host itself still
        # goes through the proxy (the only way to reach it here).
        with feed.Service({"/v2/dbsize": [{"body": "1"}], "/v2/all": [{"body": '["x.example"]'}]}) as service:
            for name in ("NO_PROXY", "no_proxy"):
                with self.subTest(name):
                    result = self.run_job_with(service, **{name: ".feed.tidewatch.example"})
                    self.assertEqual(result.status, 0, result.stderr)
                    self.assertEqual([r.path for r in service.requests][-2:], ["/v2/dbsize", "/v2/all"])
                    self.assertEqual(mariadb.phish_rows(self.db.name)[2][1], b"x.example")

    def test_oversized_response_headers_say_so(self):
        the_plan = {"/v2/dbsize": [{"headers": [["X-Padding", "a" * (2 << 20)]], "body": "1"}]}
        with feed.Service(the_plan) as service:
            result = self.run_job_with(service)
            self.assertFatalStop(result, re.escape(b'Get "https://feed.tidewatch.example/v2/dbsize": '
                                                   b"response headers too large (a header line beyond the "
                                                   b"client's limit)"))
            self.assertNothingLeaked(result)
            self.assertNotIn(b"memory", result.stderr.lower())

    def test_an_ssl_cert_file_that_is_no_bounded_regular_file_is_refused_at_once(self):
        scratch = tempfile.mkdtemp(prefix="dbupdate-roots-")
        self.addCleanup(shutil.rmtree, scratch)
        fifo = os.path.join(scratch, "fifo")
        os.mkfifo(fifo)
        sparse = os.path.join(scratch, "sparse")
        with open(sparse, "wb") as f:
            f.truncate(2 << 30)
        cases = [
            (fifo, b"not a regular file"),
            (scratch, b"not a regular file"),
            ("/dev/zero", b"not a regular file"),
            (sparse, b"larger than the 16 MiB that the trusted roots may take"),
        ]
        with feed.Service(feed.domain_plan(["x.example"])) as service:
            for path, reason in cases:
                with self.subTest(path):
                    started = time.monotonic()
                    result = self.run_job_with(service, SSL_CERT_FILE=path)
                    self.assertLess(time.monotonic() - started, 5)
                    self.assertFatalStop(result, re.escape(
                        b'Get "https://feed.tidewatch.example/v2/dbsize": the trusted roots in SSL_CERT_FILE "'
                        + path.encode() + b'" cannot be read: ' + reason))
            self.assertEqual(service.requests, [])

    def test_a_feed_that_falls_silent_is_left_after_the_idle_limit(self):
        # A test build of the job whose idle limit is 2 seconds, not 10 minutes.
        short_idle = {"DBUPDATE_BINARY": os.environ["DBUPDATE_SHORT_IDLE_BINARY"]}
        status_line = re.escape(b"Status code dbsize endpoint:  200\n")
        cases = [
            ("before the answer", {"/v2/dbsize": [{"silent": True}]},
             rb'Get "https://feed\.tidewatch\.example/v2/dbsize": the server sent nothing for 2 seconds', b""),
            ("in the middle of the body", {"/v2/dbsize": [{"body": "123456", "stall_at": 3}]},
             rb"the server sent nothing for 2 seconds", status_line),
        ]
        for name, the_plan, message, stdout_end in cases:
            with self.subTest(name), feed.Service(the_plan) as service, mock.patch.dict(os.environ, short_idle):
                started = time.monotonic()
                result = self.run_job_with(service)
                self.assertLess(time.monotonic() - started, 2 + 10)
                self.assertFatalStop(result, message)
                self.assertRegex(result.stdout, rb"Insert: Number of rows affected: 1\n" + stdout_end + b"$")
                self.assertNothingLeaked(result)


if __name__ == "__main__":
    unittest.main()
