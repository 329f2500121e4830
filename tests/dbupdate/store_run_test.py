# SPDX-License-Identifier: Apache-2.0
"""The real binary against the private MariaDB: what happens up to the feed.

The feed is made to fail fast and offline (HTTPS_PROXY points at a closed
port), so only what precedes it is asserted: the start line, the counts of
the deletion, the altering and the two seed inserts, and the table holding
the two seed rows numbered 1 and 2.
"""

import re
import unittest

from harness import mariadb
from harness.job import FATAL_STAMP, base_environment, run_job

START = rb"\x1b\[2JScript started at \d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}\n"


def job_env(settings, **extra):
    return base_environment(HTTPS_PROXY="http://127.0.0.1:1", **settings, **extra)


def store_lines(deleted):
    return (START + rb"Deletion: Number of rows affected: " + str(deleted).encode() + rb"\n"
            rb"Altering: Number of rows affected: 0\n"
            rb"Insert: Number of rows affected: 1\n"
            rb"Insert: Number of rows affected: 1\n")


class StoreRun(unittest.TestCase):
    def setUp(self):
        self.db = mariadb.create_test_database("store_e2e", password="p:@/()?w)rd")
        self.addCleanup(self.db.drop)

    def test_seed_rows_replace_the_table_on_every_run(self):
        mariadb.admin_sql("INSERT INTO phish (Domain) VALUES ('left.over'), ('from.before');", self.db.name)
        for deleted in (2, 2):
            result = run_job("", env=job_env(self.db.settings))
            self.assertEqual(result.status, 1, result.stderr)
            self.assertRegex(result.stdout, b"^" + store_lines(deleted))
            self.assertNotIn(b"[mysql]", result.stderr)
            rows = mariadb.phish_rows(self.db.name)
            self.assertEqual([r[0] for r in rows], [1, 2])
            self.assertEqual(rows[0][2], rows[1][2])  # one reporter for both
            for _, domain, _, evidence in rows:
                self.assertTrue(evidence.startswith(b"https://"), evidence)
                self.assertNotIn(b"'", domain + evidence)

    def test_failures_before_the_start_line(self):
        s = self.db.settings
        cases = [
            ("wrong password", dict(s, DB_PASS="not-it"),
             rb"Error 1045 \(28000\): Access denied for user '" + s["DB_USER"].encode() +
             rb"'@'127\.0\.0\.1' \(using password: YES\)"),
            ("slash in DATABASE", dict(s, DATABASE=s["DATABASE"] + "/x"),
             rb"invalid DSN: did you forget to escape a param value\?"),
            ("connection option", dict(s, DATABASE=s["DATABASE"] + "?tls=true"),
             rb"invalid DSN: connection option 'tls' is not supported"),
            ("nothing listening", dict(s, DB_HOST="127.0.0.1", DB_PORT="1"),
             rb"dial tcp 127\.0\.0\.1:1: connect: connection refused"),
        ]
        for name, settings, message in cases:
            with self.subTest(name):
                result = run_job("", env=job_env(settings))
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stdout, b"\x1b[2J")
                self.assertRegex(result.stderr, b"^" + FATAL_STAMP + message + b"\n$")
                self.assertNotIn(self.db.password.encode(), result.stderr)
        self.assertEqual(mariadb.phish_rows(self.db.name), [])

    def test_empty_database_fails_at_the_first_statement_with_the_servers_error(self):
        result = run_job("", env=job_env(dict(self.db.settings, DATABASE="")))
        self.assertEqual(result.status, 1)
        self.assertRegex(result.stdout, b"^" + START + b"$")
        self.assertRegex(result.stderr, b"^" + FATAL_STAMP + rb"Error 1046 \(3D000\): No database selected\n$")

    def test_settings_from_the_env_file(self):
        s = self.db.settings
        dotenv = "".join(f"{k}={v}\n" for k, v in s.items() if k != "DB_PASS")
        result = run_job(dotenv, env=job_env({"DB_PASS": s["DB_PASS"]}))
        self.assertEqual(result.status, 1, result.stderr)
        self.assertRegex(result.stdout, b"^" + store_lines(0))


if __name__ == "__main__":
    unittest.main()
