"""Checks that the deployment files do what they say.

Run by CTest (deploy/tests.cmake) with DBUPDATE_BINARY, DBUPDATE_TEST_SERVERS_DIR
and PYTHONPATH set, after the private MariaDB server has started.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import mariadb

HERE = os.path.dirname(os.path.abspath(__file__))


def deploy_file(name: str) -> str:
    return os.path.join(HERE, name)


def read(name: str) -> str:
    with open(deploy_file(name), encoding="utf-8") as f:
        return f.read()


class ManPageTest(unittest.TestCase):
    def test_renders_without_warnings_and_keeps_the_exact_messages(self):
        man = shutil.which("man")
        if man is None:
            self.skipTest("man is not installed")
        env = dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
        proc = subprocess.run([man, "--warnings", "-l", deploy_file("dbupdate.1")], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        self.assertEqual(proc.stderr.decode(errors="replace"), "")
        # Bold and underline come as overstrikes; strip them to compare text.
        text = re.sub(r".\x08", "", proc.stdout.decode("utf-8"))
        for message in ("Error loading .env file",
                        "Status code dbsize endpoint:  S",
                        "Status code:  S",
                        "Time until completion:  ELAPSED",
                        "Recent changes recieved and has been added to the database. Removed domains "
                        "deleted from database. Reorded domains.",
                        "DB_PASS='pa$5word'",
                        "250\u00b5s"):
            self.assertIn(message, text)


class SystemdUnitsTest(unittest.TestCase):
    def test_units_pass_systemd_analyze_verify(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        with tempfile.TemporaryDirectory(prefix="dbupdate-units-") as units:
            # verify wants the ExecStart binary to exist: point it at the build.
            service = read("dbupdate.service").replace("ExecStart=/usr/bin/dbupdate",
                                                       "ExecStart=" + os.environ["DBUPDATE_BINARY"])
            with open(os.path.join(units, "dbupdate.service"), "w", encoding="utf-8") as f:
                f.write(service)
            shutil.copy(deploy_file("dbupdate.timer"), units)
            proc = subprocess.run([analyze, "verify", "--man=no", "dbupdate.service", "dbupdate.timer"],
                                  cwd=units, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=60, check=False)
            output = proc.stdout.decode(errors="replace")
            self.assertEqual(proc.returncode, 0, output)
            self.assertEqual(output, "")

    def test_the_service_writes_no_core_file(self):
        # The last assignment in [Service] is the one systemd applies.
        service = read("dbupdate.service").split("[Service]", 1)[1]
        values = re.findall(r"^LimitCORE=(.*)$", service, re.MULTILINE)
        self.assertEqual(values[-1:], ["0"])


class SchemaTest(unittest.TestCase):
    """schema.sql and the grant it suggests, with the job's own statements."""

    def setUp(self):
        self.db = mariadb.create_test_database("deploy_schema", with_table=False)
        self.addCleanup(self.db.drop)
        mariadb.admin_sql(read("schema.sql"), self.db.name)
        # The least-privilege account exactly as the comment in schema.sql
        # writes it, for this database and a loopback client.
        grant = re.search(r"^--\s+(GRANT .*;)$", read("schema.sql"), re.MULTILINE).group(1)
        grant = grant.replace("phishdb.", mariadb.identifier(self.db.name) + ".")
        grant = grant.replace("'dbupdate'@'10.0.0.%'", "'deploy_job'@'%'")
        mariadb.admin_sql("DROP USER IF EXISTS 'deploy_job'@'%';"
                          "CREATE USER 'deploy_job'@'%' IDENTIFIED BY 'job:pass';" + grant)
        self.addCleanup(mariadb.admin_sql, "DROP USER IF EXISTS 'deploy_job'@'%';")

    def as_job(self, sql: str) -> str:
        facts = mariadb.info()
        proc = subprocess.run(
            [mariadb.CLIENT, "--no-defaults", "--protocol=TCP", f"--host={facts['host']}",
             f"--port={facts['port']}", "--user=deploy_job", "--password=job:pass",
             f"--database={self.db.name}", "--batch", "--skip-column-names"],
            input=sql.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        return proc.stdout.decode()

    def one_run(self, domains) -> str:
        """The statements of one run of the job, with the counts they report."""
        sql = ["DELETE FROM phish;", "SELECT ROW_COUNT();",
               "ALTER TABLE phish AUTO_INCREMENT = 0;",
               "INSERT INTO phish (Domain, Reporter, Evidence) VALUES "
               "('seed-one.example', 'Reporter', 'https://scan.example/result/1/');",
               "INSERT INTO phish (Domain, Reporter, Evidence) VALUES "
               "('seed-two.example', 'Reporter', 'https://scan.example/result/2/');",
               "PREPARE insert_domain FROM 'INSERT INTO phish (Domain) VALUES (?)';"]
        for domain in domains:
            sql.append(f"SET @domain = {mariadb.sql_literal(domain)}; EXECUTE insert_domain USING @domain;")
        return self.as_job("\n".join(sql))

    def test_job_statements_run_under_the_suggested_grant(self):
        # A repeated domain goes in twice: the shipped table has no UNIQUE key.
        domains = ["a.example", "b.example", "a.example", "\u00fcml\u00e4ut.example", ""]
        self.assertEqual(self.one_run(domains), "0\n")
        self.assertEqual(self.one_run(domains), f"{2 + len(domains)}\n")
        rows = mariadb.phish_rows(self.db.name)
        self.assertEqual([r[0] for r in rows], list(range(1, 3 + len(domains))))
        self.assertEqual([r[1].decode() for r in rows[2:]], domains)
        self.assertEqual([r[2] for r in rows[2:]], [None] * len(domains))

    def test_suggested_grant_allows_nothing_else(self):
        facts = mariadb.info()
        proc = subprocess.run(
            [mariadb.CLIENT, "--no-defaults", "--protocol=TCP", f"--host={facts['host']}",
             f"--port={facts['port']}", "--user=deploy_job", "--password=job:pass",
             f"--database={self.db.name}", "-e", "SELECT COUNT(*) FROM phish;"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn(b"SELECT command denied", proc.stderr)


class EnvExampleTest(unittest.TestCase):
    def test_job_accepts_env_example_as_its_env_file(self):
        with tempfile.TemporaryDirectory(prefix="dbupdate-env-") as workdir:
            shutil.copy(deploy_file("env.example"), os.path.join(workdir, ".env"))
            # The host and port from the environment win over the file's and
            # point at a closed port, so the run stops right after the load.
            env = {"PATH": "/usr/bin:/bin", "TZ": "", "DB_HOST": "127.0.0.1", "DB_PORT": "1"}
            proc = subprocess.run([os.environ["DBUPDATE_BINARY"]], cwd=workdir, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=60, check=False)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"\x1b[2J")
        self.assertRegex(proc.stderr.decode(errors="replace"), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
        self.assertNotIn(b"Error loading .env file", proc.stderr)


if __name__ == "__main__":
    unittest.main()
