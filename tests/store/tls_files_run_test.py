# SPDX-License-Identifier: Apache-2.0
"""Whole runs of the real binary whose TLS files cannot be used: a key under a
pass phrase while standard input is an idle pipe and there is no terminal, a
FIFO, a 2 GiB sparse file. Each run ends at once at the connection check with
the dated fatal line naming the option and the cause; nothing is asked for
and nothing waits."""

import os
import re
import subprocess
import tempfile
import unittest

# The harness's database helpers work on the TLS fixture's server.
os.environ["DBUPDATE_TEST_MARIADB"] = "mariadb-tls"

from harness import mariadb  # noqa: E402
from harness.job import FATAL_STAMP, base_environment, run_job  # noqa: E402

# Far more than a run that ends at the connection check needs, far less than
# a wait for a pass phrase or a FIFO's writer.
SECONDS = 30


def locked_copy(key_path, directory):
    """The key at `key_path` again, encrypted under a pass phrase."""
    path = os.path.join(directory, "locked.key")
    subprocess.run(["openssl", "pkey", "-in", key_path, "-out", path, "-aes256", "-passout", "pass:a phrase"],
                   check=True)
    return path


class TlsFilesRun(unittest.TestCase):
    def setUp(self):
        self.db = mariadb.create_test_database("tls_files_e2e", password="p:@/()?w")
        self.addCleanup(self.db.drop)
        mariadb.admin_sql("INSERT INTO phish (Domain) VALUES ('kept.example');", self.db.name)
        self.facts = mariadb.info()
        scratch = tempfile.TemporaryDirectory(prefix="dbupdate-tls-files-")
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(self.fifo)
        self.sparse = os.path.join(self.dir, "sparse")
        with open(self.sparse, "wb") as f:
            f.truncate(2 * 1024 ** 3)
        # Standard input: a pipe that stays open and never carries a byte.
        self.idle_read, self.idle_write = os.pipe()
        self.addCleanup(os.close, self.idle_read)
        self.addCleanup(os.close, self.idle_write)

    def run_with(self, options, **env):
        settings = dict(self.db.settings, DB_HOST="localhost", DATABASE=self.db.name + "?" + options)
        return run_job("", env=base_environment(HTTPS_PROXY="http://127.0.0.1:1", **settings, **env),
                       stdin=self.idle_read, timeout=SECONDS)

    def test_each_unusable_file_stops_the_run_at_once_with_its_cause(self):
        ca, cert = self.facts["ca"], self.facts["client_cert"]
        locked = locked_copy(self.facts["client_key"], self.dir)
        cases = [
            ("key under a pass phrase", f"ssl-mode=verify-ca&ssl-ca={ca}&ssl-cert={cert}&ssl-key={locked}", {},
             b"TLS: the key in ssl-key is protected by a pass phrase, which the job cannot ask for"),
            ("ssl-ca a FIFO", f"ssl-mode=verify-ca&ssl-ca={self.fifo}", {},
             b"TLS: the CA bundle of ssl-ca cannot be read: not a regular file"),
            ("ssl-key a 2 GiB sparse file", f"ssl-mode=required&ssl-cert={cert}&ssl-key={self.sparse}", {},
             b"TLS: the key of ssl-key cannot be read: larger than 4194304 bytes"),
            ("SSL_CERT_FILE a FIFO", "ssl-mode=verify-identity", {"SSL_CERT_FILE": self.fifo},
             b"TLS: the CA bundle of SSL_CERT_FILE cannot be read: not a regular file"),
        ]
        for name, options, env, message in cases:
            with self.subTest(name):
                result = self.run_with(options, **env)
                self.assertEqual(result.status, 1, result.stderr)
                self.assertEqual(result.stdout, b"\x1b[2J")
                self.assertRegex(result.stderr, b"^" + FATAL_STAMP + re.escape(message) + b"\n$")
                self.assertNotIn(b"pass phrase:", result.stderr)
                self.assertEqual([r[1] for r in mariadb.phish_rows(self.db.name)], [b"kept.example"])


if __name__ == "__main__":
    unittest.main()
