# SPDX-License-Identifier: Apache-2.0
"""Whole runs of the real binary against the private MariaDB and a local feed
service reached through the recording CONNECT proxy (harness/feed.py): what
stdout shows, what the table holds, what the feed service received, and the
fatal line of each feed failure."""

import base64
import gzip
import re
import unittest

from harness import feed, mariadb
from harness.job import FATAL_STAMP, run_job

STAMP = rb"\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}"
HEADERS_H1 = ["Host", "User-Agent", "X-Identity", "Accept-Encoding"]


def lines_before_feed():
    return [rb"\x1b\[2JScript started at " + STAMP,
            rb"Deletion: Number of rows affected: \d+",
            rb"Altering: Number of rows affected: 0",
            rb"Insert: Number of rows affected: 1",
            rb"Insert: Number of rows affected: 1"]


def complete_run(size_status, feed_status, total):
    return lines_before_feed() + [
        b"Status code dbsize endpoint:  %d" % size_status,
        STAMP + b": Initial database table setup done",
        b"Status code:  %d" % feed_status,
        b"Total number of rows affected: %d" % total,
        rb"Recent changes recieved and has been added to the database\. Removed domains deleted from "
        rb"database\. Reorded domains\.",
        rb"Script ended at " + STAMP,
        rb"Time until completion:  \S+"]


def plan(size_body="0", feed_body="[]", size=None, all_=None):
    return {"/v2/dbsize": [dict({"body": size_body}, **(size or {}))],
            "/v2/all": [dict({"body": feed_body}, **(all_ or {}))]}


class FeedRun(unittest.TestCase):
    def setUp(self):
        self.db = mariadb.create_test_database("feed_e2e")
        self.addCleanup(self.db.drop)

    def run_with(self, service, dotenv="", **extra):
        return run_job(dotenv, env=service.environment(**self.db.settings, **extra))

    def assertStdoutLines(self, result, patterns):
        lines = result.stdout.split(b"\n")
        self.assertEqual(lines[-1], b"", result.stdout)
        self.assertEqual(len(lines) - 1, len(patterns), result.stdout)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, b"^" + pattern + b"$")

    def assertFatalAtEnd(self, result, message: bytes):
        self.assertEqual(result.status, 1, result.stdout)
        # The progress bar's text may stand before the fatal line.
        self.assertRegex(result.stderr, FATAL_STAMP + re.escape(message) + b"\n$")

    def domains(self):
        return [row[1] for row in mariadb.phish_rows(self.db.name)[2:]]

    def test_complete_run_rebuilds_the_table_in_feed_order(self):
        domains = ["b.example", "a.example", "b.example", "", "xn--80ak6aa92e.example", "ünïcode.example"]
        body = feed.json_body(["b.example", "a.example", "b.example", None, "xn--80ak6aa92e.example",
                               "ünïcode.example"])
        with feed.Service(plan("6", body)) as service:
            # The proxy and the CA come from the .env file, loaded before the
            # first request.
            env = service.environment(**self.db.settings)
            dotenv = (f"HTTPS_PROXY=http://feed:s3cret@127.0.0.1:{service.proxy.port}\n"
                      f"SSL_CERT_FILE={env.pop('SSL_CERT_FILE')}\n")
            del env["HTTPS_PROXY"]
            result = run_job(dotenv, env=env)
            self.assertEqual(result.status, 0, result.stderr)
            self.assertStdoutLines(result, complete_run(200, 200, 6))
            self.assertEqual(self.domains(), [d.encode() for d in domains])
            rows = mariadb.phish_rows(self.db.name)
            self.assertEqual([r[0] for r in rows], list(range(1, 9)))

            # What the feed service received, on one reused connection.
            requests = service.requests
            self.assertEqual([r.request_line for r in requests],
                             ["GET /v2/dbsize HTTP/1.1", "GET /v2/all HTTP/1.1"])
            for request in requests:
                self.assertEqual([n for n, _ in request.headers], HEADERS_H1)
                self.assertEqual(request.headers, [("Host", "feed.tidewatch.example"),
                                                   ("User-Agent", feed.USER_AGENT),
                                                   ("X-Identity", feed.IDENTITY),
                                                   ("Accept-Encoding", "gzip")])
            self.assertEqual(requests[0].connection, requests[1].connection)
            tunnels = service.tunnels
            self.assertEqual([t.request_line for t in tunnels], ["CONNECT feed.tidewatch.example:443 HTTP/1.1"])
            self.assertEqual(tunnels[0].header("Proxy-Authorization"), "Basic ZmVlZDpzM2NyZXQ=")

    def test_empty_feed_and_answers_that_are_not_successes(self):
        cases = [
            ("empty feed", plan("0", "[]"), (200, 200, 0), []),
            ("null feed", plan("null", "null"), (200, 200, 0), []),
            ("500 with valid JSON", plan("1", '["x.example"]', size={"status": 500}, all_={"status": 500}),
             (500, 500, 1), [b"x.example"]),
            ("404 feed size and 302 without Location", plan("1", '["y.example"]', size={"status": 404},
                                                            all_={"status": 302}), (404, 302, 1), [b"y.example"]),
            ("size differs from the feed", plan("5", '["z.example"]'), (200, 200, 1), [b"z.example"]),
        ]
        for name, the_plan, (size_status, feed_status, total), domains in cases:
            with self.subTest(name), feed.Service(the_plan) as service:
                result = self.run_with(service)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertStdoutLines(result, complete_run(size_status, feed_status, total))
                self.assertEqual(self.domains(), domains)

    def test_bodies_that_do_not_decode_end_the_run_with_their_exact_text(self):
        html = "<!DOCTYPE html><html><body>Service Unavailable</body></html>"
        cases = [
            ("HTML error page", plan(html, size={"status": 503}), 503,
             b"invalid character '<' looking for beginning of value"),
            ("empty body", plan("", size={"status": 204}), 204, b"unexpected end of JSON input"),
            ("byte-order mark", plan("\ufeff42"), 200, b"invalid character '\xc3\xaf' looking for beginning of value"),
            ("cut short", plan("12345", size={"cut_at": 2}), 200, b"unexpected EOF"),
            ("other content coding", plan(size={"body_b64": base64.b64encode(gzip.compress(b"42")).decode(),
                                                "headers": [["Content-Encoding", "deflate"]]}), 200,
             b"invalid character '\\x1f' looking for beginning of value"),
        ]
        for name, the_plan, status, message in cases:
            with self.subTest(name), feed.Service(the_plan) as service:
                result = self.run_with(service)
                self.assertStdoutLines(result, lines_before_feed() + [b"Status code dbsize endpoint:  %d" % status])
                self.assertFatalAtEnd(result, message)
                self.assertEqual([r.path for r in service.requests], ["/v2/dbsize"])

        # The same for the domain feed: the status line of /v2/all comes first.
        with feed.Service(plan("1", html, all_={"status": 500})) as service:
            result = self.run_with(service)
            self.assertStdoutLines(result, complete_run(200, 500, 0)[:8])
            self.assertFatalAtEnd(result, b"invalid character '<' looking for beginning of value")

    def test_gzip_answers_and_http2(self):
        domains = [f"d{i}.example" for i in range(50)]
        gz = plan("50", feed.json_body(domains), size={"gzip": "gzip"}, all_={"gzip": "GZIP"})
        for name, h2 in (("http/1.1", False), ("h2", True)):
            with self.subTest(name), feed.Service(gz, h2=h2) as service:
                result = self.run_with(service)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertStdoutLines(result, complete_run(200, 200, 50))
                self.assertEqual(self.domains(), [d.encode() for d in domains])
                protocols = {r.protocol for r in service.requests}
                self.assertEqual(protocols, {"h2" if h2 else "http/1.1"})
                if h2:
                    for request in service.requests:
                        self.assertEqual([n for n, _ in request.headers if not n.startswith(":")],
                                         ["user-agent", "x-identity", "accept-encoding"])
                        self.assertEqual(request.header(":authority"), "feed.tidewatch.example")

    def test_redirect_chains_of_nine_and_ten(self):
        def chain(redirects):
            replies = {"/v2/dbsize": [{"status": 301, "headers": [["Location", "/r1"]]}]}
            for i in range(1, redirects):
                status = (302, 303, 307, 308)[i % 4]
                replies[f"/r{i}"] = [{"status": status, "headers": [["Location", f"/r{i + 1}"]]}]
            replies[f"/r{redirects}"] = [{"body": "1"}]
            replies["/v2/all"] = [{"body": '["r.example"]'}]
            return replies

        with feed.Service(chain(9)) as service:
            result = self.run_with(service)
            self.assertEqual(result.status, 0, result.stderr)
            self.assertStdoutLines(result, complete_run(200, 200, 1))
            paths = [r.path for r in service.requests]
            self.assertEqual(paths, ["/v2/dbsize"] + [f"/r{i}" for i in range(1, 10)] + ["/v2/all"])
            self.assertEqual(service.requests[1].header("Referer"), "https://feed.tidewatch.example/v2/dbsize")
            self.assertEqual(service.requests[-1].header("Referer"), None)

        with feed.Service(chain(10)) as service:
            result = self.run_with(service)
            self.assertStdoutLines(result, lines_before_feed())
            self.assertFatalAtEnd(result, b'Get "/r10": stopped after 10 redirects')
            self.assertEqual(len(service.requests), 10)

    def test_redirects_to_another_host_and_to_http(self):
        the_plan = {
            "/v2/dbsize": [{"status": 302, "headers": [["Location", "http://feed.tidewatch.example/plain-size"]]}],
            "/plain-size": [{"body": "1"}],
            "/v2/all": [{"status": 307, "headers": [["Location", "https://mirror.tidewatch.example/all?x=1"]]}],
            "/all": [{"body": '["m.example"]'}],
        }
        with feed.Service(the_plan) as service:
            result = self.run_with(service)
            self.assertEqual(result.status, 0, result.stderr)
            self.assertEqual(self.domains(), [b"m.example"])
            by_path = {r.path: r for r in service.requests}
            plain = by_path["http://feed.tidewatch.example/plain-size"]
            self.assertEqual([n for n, _ in plain.headers], HEADERS_H1)  # no Referer from https to http
            self.assertEqual(plain.header("X-Identity"), feed.IDENTITY)
            mirror = by_path["/all?x=1"]
            self.assertEqual(mirror.headers, [("Host", "mirror.tidewatch.example"), ("User-Agent", feed.USER_AGENT),
                                              ("Referer", "https://feed.tidewatch.example/v2/all"),
                                              ("X-Identity", feed.IDENTITY), ("Accept-Encoding", "gzip")])
            self.assertIn("CONNECT mirror.tidewatch.example:443 HTTP/1.1", [t.request_line for t in service.tunnels])

    def test_a_server_closing_the_idle_connection_between_the_requests(self):
        with feed.Service(plan("1", '["k.example"]', size={"close": True})) as service:
            result = self.run_with(service)
            self.assertEqual(result.status, 0, result.stderr)
            self.assertEqual(self.domains(), [b"k.example"])
            self.assertEqual(len(service.tunnels), 2)

    def test_a_fatal_in_the_insert_loop_keeps_the_earlier_domains(self):
        self.db.drop()
        self.db = mariadb.create_test_database("feed_e2e_unique", unique_domain=True)
        with feed.Service(plan("4", '["a.example", "b.example", "a.example", "c.example"]')) as service:
            result = self.run_with(service)
            self.assertStdoutLines(result, complete_run(200, 200, 0)[:8])
            self.assertEqual(result.status, 1)
            self.assertRegex(result.stderr, FATAL_STAMP + rb"Error 1062 \(23000\): Duplicate entry 'a\.example' "
                                                          rb"for key '[^']*'\n$")
            self.assertEqual(self.domains(), [b"a.example", b"b.example"])

    def test_feed_failures_before_any_answer(self):
        with feed.Service(plan()) as service:
            cases = [
                ("bad proxy setting", dict(HTTPS_PROXY="http://op:hunter2@127.0.0.1:port"),
                 b'Get "https://feed.tidewatch.example/v2/dbsize": invalid proxy address '
                 b'"http://op:***@127.0.0.1:port": invalid port ":port" after host'),
                ("untrusted certificate", dict(SSL_CERT_FILE="/etc/ssl/certs/ca-certificates.crt"), None),
            ]
            for name, extra, message in cases:
                with self.subTest(name):
                    result = self.run_with(service, **extra)
                    self.assertStdoutLines(result, lines_before_feed())
                    self.assertEqual(result.status, 1)
                    self.assertNotIn(b"hunter2", result.stderr)
                    if message is not None:
                        self.assertFatalAtEnd(result, message)
                    else:
                        self.assertRegex(result.stderr, b"^" + FATAL_STAMP +
                                         rb'Get "https://feed\.tidewatch\.example/v2/dbsize": .*certificate.*\n$')


if __name__ == "__main__":
    unittest.main()
