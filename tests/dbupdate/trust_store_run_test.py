# SPDX-License-Identifier: Apache-2.0
"""Whole runs of a test build of the job that counts the files of trusted
roots a run parses, against the TLS-only MariaDB of the `mariadb_tls` fixture
(the server's certificate and name checked) and the feed stand-in: a file
that serves both is parsed once."""

import os
import shutil
import tempfile
import unittest

# The harness's database helpers work on the TLS fixture's server.
os.environ["DBUPDATE_TEST_MARIADB"] = "mariadb-tls"

from harness import feed, mariadb  # noqa: E402
from harness.job import run_job  # noqa: E402
from feed_run_test import plan  # noqa: E402


class OneTrustStorePerRun(unittest.TestCase):
    def setUp(self):
        self.db = mariadb.create_test_database("trust_e2e")
        self.addCleanup(self.db.drop)
        mariadb.admin_sql(f"ALTER USER {mariadb.sql_literal(self.db.user)}@'%' REQUIRE SSL;")
        self.scratch = tempfile.mkdtemp(prefix="dbupdate-trust-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def test_a_file_that_serves_both_clients_is_parsed_once(self):
        facts = mariadb.info()
        with feed.Service(plan("1", feed.json_body(["a.example"]))) as service:
            # The database server's CA and the feed's in one bundle.
            bundle = os.path.join(self.scratch, "roots.pem")
            copy = os.path.join(self.scratch, "copy.pem")
            with open(bundle, "wb") as out:
                for ca in (facts["ca"], service.ca_file):
                    with open(ca, "rb") as f:
                        out.write(f.read())
            shutil.copyfile(bundle, copy)
            cases = [
                # (case, the MySQL connection's options, the roots, files parsed)
                ("SSL_CERT_FILE for both", "ssl-mode=verify-identity", {"SSL_CERT_FILE": bundle}, 1),
                ("ssl-ca naming the same file", f"ssl-mode=verify-identity&ssl-ca={bundle}",
                 {"SSL_CERT_FILE": bundle}, 1),
                ("ssl-ca naming a copy", f"ssl-mode=verify-ca&ssl-ca={copy}", {"SSL_CERT_FILE": bundle}, 2),
                # The feed's CA in the bundle, the database server's in a
                # directory as ca.pem and under its hash name: the MySQL
                # client reads the bundle and the hash name, the feed every
                # file, and only ca.pem is new to it.
                ("SSL_CERT_FILE and SSL_CERT_DIR for both", "ssl-mode=verify-identity",
                 {"SSL_CERT_FILE": service.ca_file, "SSL_CERT_DIR": facts["ca_dir"]}, 3),
            ]
            for case, options, roots, parsed in cases:
                with self.subTest(case):
                    # DB_HOST is the name the server's certificate holds.
                    env = service.environment(**dict(self.db.settings, DB_HOST="localhost",
                                                     DATABASE=self.db.name + "?" + options), **roots)
                    result = run_job("", env=env)
                    self.assertEqual(result.status, 0, result.stderr)
                    # The count follows the progress bar on standard error.
                    self.assertRegex(result.stderr, b"trusted-root files parsed: %d\n$" % parsed)
                    self.assertEqual([r[1] for r in mariadb.phish_rows(self.db.name)[2:]], [b"a.example"])

if __name__ == "__main__":
    unittest.main()
