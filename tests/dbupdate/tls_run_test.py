# SPDX-License-Identifier: Apache-2.0
"""Whole runs of the real binary against the TLS-only MariaDB of the
`mariadb_tls` fixture (require_secure_transport=ON, the account REQUIRE SSL),
with the server's certificate and name checked."""

import os
import re
import unittest

# The harness's database helpers work on the TLS fixture's server.
os.environ["DBUPDATE_TEST_MARIADB"] = "mariadb-tls"

from harness import feed, mariadb  # noqa: E402
from harness.job import FATAL_STAMP, run_job  # noqa: E402
from feed_run_test import complete_run, plan  # noqa: E402


class TlsRun(unittest.TestCase):
    def setUp(self):
        self.db = mariadb.create_test_database("tls_e2e", password="p:@/()?w")
        self.addCleanup(self.db.drop)
        mariadb.admin_sql(f"ALTER USER {mariadb.sql_literal(self.db.user)}@'%' REQUIRE SSL;")
        self.facts = mariadb.info()

    def settings(self, options):
        # DB_HOST is the name the certificate holds, as an operator writes it.
        return dict(self.db.settings, DB_HOST="localhost", DATABASE=self.db.name + "?" + options)

    def test_verify_identity_completes_the_run(self):
        body = feed.json_body(["a.example", "b.example"])
        with feed.Service(plan("2", body)) as service:
            env = service.environment(**self.settings(f"ssl-mode=verify-identity&ssl-ca={self.facts['ca']}"))
            result = run_job("", env=env)
        self.assertEqual(result.status, 0, result.stderr)
        lines = result.stdout.split(b"\n")
        patterns = complete_run(200, 200, 2)
        self.assertEqual(len(lines) - 1, len(patterns), result.stdout)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, b"^" + pattern + b"$")
        self.assertEqual([r[1] for r in mariadb.phish_rows(self.db.name)[2:]], [b"a.example", b"b.example"])

    def test_a_certificate_from_another_ca_stops_the_run_before_anything_is_sent(self):
        mariadb.admin_sql("INSERT INTO phish (Domain) VALUES ('kept.example');", self.db.name)
        with feed.Service(plan("0", "[]")) as service:
            env = service.environment(**self.settings(f"ssl-mode=verify-ca&ssl-ca={self.facts['wrong_ca']}"))
            result = run_job("", env=env)
            self.assertEqual(service.requests, [])
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stdout, b"\x1b[2J")
        self.assertRegex(result.stderr, b"^" + FATAL_STAMP + re.escape(
            b"TLS: handshake with 127.0.0.1:%d: the server's certificate is refused: "
            b"self-signed certificate in certificate chain (check ssl-ca)" % self.facts["port"]) + b"\n$")
        self.assertNotIn(self.db.password.encode(), result.stderr)
        self.assertEqual([r[1] for r in mariadb.phish_rows(self.db.name)], [b"kept.example"])


if __name__ == "__main__":
    unittest.main()
