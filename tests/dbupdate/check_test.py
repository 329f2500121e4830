# SPDX-License-Identifier: Apache-2.0
"""`dbupdate --check` of the real binary against the TLS-only MariaDB of the
`mariadb_tls` fixture and the feed stand-in behind its CONNECT proxy: every
setting good, then each one broken in one way. Every row leaves the table as
it was: its rows, their ids and the next AUTO_INCREMENT; and the server's
own statistics of the job's account count no statement but SELECTs."""

import contextlib
import os
import re
import subprocess
import tempfile
import unittest

# The harness's database helpers work on the TLS fixture's server.
os.environ["DBUPDATE_TEST_MARIADB"] = "mariadb-tls"

from harness import feed, mariadb  # noqa: E402
from harness.job import FATAL_STAMP, dotenv_text, run_job  # noqa: E402
from harness.silent_server import SilentServer  # noqa: E402
from journal_test import records, run_with_streams  # noqa: E402

PASSWORD = "p:@/()?w"
PROXY_USER, PROXY_PASSWORD = "feeder", "pr0xy-s3cret"
PASS_PHRASE = "a phrase"

GOOD = (b"settings file .env: ok\n"
        b"database connection: ok\n"
        b"table phish: ok\n"
        b"rights on phish: ok\n"
        b"feed size request /v2/dbsize: ok (status 200)\n"
        b"feed size: ok (3)\n"
        b"domain feed request /v2/all: ok (status 200, body not read)\n")


def healthy_plan():
    # The list is far longer than what is sent of it before the server
    # stalls: a check that waited for the body would never end.
    listing = feed.json_body([f"d{i}.example" for i in range(20000)])
    return {"/v2/dbsize": [{"body": "3"}], "/v2/all": [{"body": listing, "stall_at": 100}]}


def masked(text):
    """`text` without the ports of its addresses, which differ between two connections."""
    return re.sub(rb":\d+", b":<port>", text)


class Check(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.facts = mariadb.info()
        scratch = tempfile.TemporaryDirectory(prefix="dbupdate-check-")
        cls.addClassCleanup(scratch.cleanup)
        cls.locked_key = os.path.join(scratch.name, "locked.key")
        subprocess.run(["openssl", "pkey", "-in", cls.facts["client_key"], "-out", cls.locked_key, "-aes256",
                        "-passout", f"pass:{PASS_PHRASE}"], check=True)

        # Per-account statement counters; the account is new in every test.
        mariadb.admin_sql("SET GLOBAL userstat = 1;")

    def setUp(self):
        self.db = mariadb.create_test_database("check_e2e", password=PASSWORD)
        self.addCleanup(self.db.drop)
        # Ids 1 and 2 kept, 3 gone: the next AUTO_INCREMENT (4) shows a reset.
        mariadb.admin_sql("INSERT INTO phish (Domain) VALUES ('kept.example'), ('also.kept'), ('gone.example'); "
                          "DELETE FROM phish WHERE id = 3;", self.db.name)
        self.before = self.table_state()
        self.assertEqual(self.before[1:], (4, []))

    def table_state(self):
        """The table's rows and next AUTO_INCREMENT, and what the job's account
        did besides reading: statements that change or lock something and rows
        written, all of which must stay 0."""
        rows = mariadb.phish_rows(self.db.name)
        (next_id,), = mariadb.admin_sql(
            "SELECT AUTO_INCREMENT FROM information_schema.TABLES "
            f"WHERE TABLE_SCHEMA = {mariadb.sql_literal(self.db.name)} AND TABLE_NAME = 'phish';")
        written = mariadb.admin_sql(
            "SELECT UPDATE_COMMANDS, OTHER_COMMANDS, ROWS_INSERTED, ROWS_UPDATED, ROWS_DELETED "
            f"FROM information_schema.USER_STATISTICS WHERE USER = {mariadb.sql_literal(self.db.user)};")
        return rows, int(next_id), [int(n) for row in written for n in row if int(n) != 0]

    def options(self, **changed):
        options = {"ssl-mode": "verify-identity", "ssl-ca": self.facts["ca"]}
        options.update(changed)
        return "&".join(f"{name}={value}" for name, value in options.items() if value is not None)

    def check(self, service, settings=None, env=None, args=("--check",)):
        """The check with the good settings, `settings` and `env` changed."""
        good = dict(self.db.settings, DB_HOST="localhost", DATABASE=f"{self.db.name}?{self.options()}")
        proxy = f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:{service.proxy.port}"
        environment = service.environment(HTTPS_PROXY=proxy, **dict(good, **(settings or {})))
        environment.update(env or {})
        result = run_job("", env=environment, args=args, timeout=60)
        for secret in (PASSWORD, PROXY_PASSWORD, PASS_PHRASE):
            self.assertNotIn(secret.encode(), result.stdout + result.stderr)
        if args == ("--check",):
            self.assertNotIn(b"\x1b", result.stdout)
        return result

    def tearDown(self):
        self.assertEqual(self.table_state(), self.before)

    def test_every_setting_good(self):
        with feed.Service(healthy_plan()) as service:
            result = self.check(service)
            self.assertEqual([(r.path, r.header("X-Identity")) for r in service.requests],
                             [("/v2/dbsize", feed.IDENTITY), ("/v2/all", feed.IDENTITY)])
        self.assertEqual(result.stdout, GOOD)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.status, 0)

    def test_the_least_privilege_grant_of_schema_sql_passes(self):
        with open(mariadb.SCHEMA, encoding="utf-8") as f:
            grant = re.search(r"^--\s+(GRANT .*;)$", f.read(), re.MULTILINE).group(1)
        account = f"{mariadb.sql_literal(self.db.user)}@'%'"
        mariadb.admin_sql(f"REVOKE ALL ON {mariadb.identifier(self.db.name)}.* FROM {account}; " +
                          grant.replace("phishdb.", mariadb.identifier(self.db.name) + ".")
                          .replace("'dbupdate'@'10.0.0.%'", account))
        with feed.Service(healthy_plan()) as service:
            result = self.check(service)
        self.assertEqual(result.stdout, GOOD)
        self.assertEqual(result.status, 0)

    def test_the_feeds_answers_as_a_run_takes_them(self):
        """A status that is not a success is a warning, since a run goes on; a
        body of /v2/dbsize that does not decode is the failure a run stops with."""
        warning = b": warning: status %d is not a success; a run prints it and goes on"
        cases = [
            ("404 and 503 with bodies that decode",
             {"/v2/dbsize": [{"status": 404, "body": "7"}], "/v2/all": [{"status": 503, "body": "[]"}]},
             [b"feed size request /v2/dbsize" + warning % 404, b"feed size: ok (7)",
              b"domain feed request /v2/all" + warning % 503], 0),
            ("a feed size that does not decode",
             dict(healthy_plan(), **{"/v2/dbsize": [{"body": "<html>busy</html>"}]}),
             [b"feed size request /v2/dbsize: ok (status 200)",
              b"feed size: invalid character '<' looking for beginning of value",
              b"domain feed request /v2/all: ok (status 200, body not read)"], 1),
        ]
        for name, plan, lines, status in cases:
            with self.subTest(name), feed.Service(plan) as service:
                result = self.check(service)
                self.assertEqual(result.stdout.split(b"\n")[4:], lines + [b""])
                self.assertEqual(result.status, status)

    @contextlib.contextmanager
    def revoked(self, right):
        account = f"{mariadb.sql_literal(self.db.user)}@'%'"
        mariadb.admin_sql(f"REVOKE {right} ON {mariadb.identifier(self.db.name)}.* FROM {account};")
        try:
            yield
        finally:
            mariadb.admin_sql(f"GRANT {right} ON {mariadb.identifier(self.db.name)}.* TO {account};")

    @contextlib.contextmanager
    def without_table(self):
        mariadb.admin_sql("RENAME TABLE phish TO phish_away;", self.db.name)
        try:
            yield
        finally:
            mariadb.admin_sql("RENAME TABLE phish_away TO phish;", self.db.name)

    def test_each_broken_setting_fails_its_check_with_its_cause(self):
        silent = SilentServer()
        self.addCleanup(silent.close)
        port = self.facts["port"]
        user = re.escape(self.db.user.encode())
        nothing = contextlib.nullcontext
        # (name, broken settings, environment, what breaks on the server, plan,
        #  the line that names the cause, whether the feed's lines follow)
        cases = [
            ("wrong password", {"DB_PASS": "not-it"}, {}, nothing, None,
             rb"database connection: Error 1045 \(28000\): Access denied for user '" + user +
             rb"'@'127\.0\.0\.1' \(using password: YES\)"),
            ("unknown database", {"DATABASE": f"nosuchdb?{self.options()}"}, {}, nothing, None,
             rb"database connection: Error 1044 \(42000\): Access denied for user '" + user +
             rb"'@'%' to database 'nosuchdb'"),
            ("missing table", {}, {}, self.without_table, None,
             rb"table phish: no table phish in database '" + re.escape(self.db.name.encode()) +
             rb"' that the account may see"),
            ("missing DELETE", {}, {}, lambda: self.revoked("DELETE"), None,
             rb"rights on phish: the account '" + user + rb"'@'%' lacks the right DELETE on phish"),
            ("missing ALTER", {}, {}, lambda: self.revoked("ALTER"), None,
             rb"rights on phish: the account '" + user + rb"'@'%' lacks the right ALTER on phish"),
            ("missing INSERT", {}, {}, lambda: self.revoked("INSERT"), None,
             rb"rights on phish: the account '" + user + rb"'@'%' lacks the right INSERT on phish"),
            ("unreadable CA", {"DATABASE": f"{self.db.name}?{self.options(**{'ssl-ca': '/nonexistent/ca.pem'})}"},
             {}, nothing, None,
             rb"database connection: TLS: the CA bundle of ssl-ca cannot be read: .+"),
            ("wrong CA", {"DATABASE": f"{self.db.name}?{self.options(**{'ssl-ca': self.facts['wrong_ca']})}"},
             {}, nothing, None,
             rb"database connection: TLS: handshake with 127\.0\.0\.1:%d: the server's certificate is refused: "
             rb"self-signed certificate in certificate chain \(check ssl-ca\)" % port),
            ("client key under a pass phrase",
             {"DATABASE": f"{self.db.name}?"
                          f"{self.options(**{'ssl-cert': self.facts['client_cert'], 'ssl-key': self.locked_key})}"},
             {}, nothing, None,
             rb"database connection: TLS: the key in ssl-key is protected by a pass phrase, which the job cannot "
             rb"ask for"),
            ("proxy refusing with 407", {}, {}, nothing, "407 Proxy Authentication Required",
             rb'feed size request /v2/dbsize: Get "https://feed\.tidewatch\.example/v2/dbsize": .*407.*'),
            ("database silent past read-timeout=2",
             {"DB_HOST": "127.0.0.1", "DB_PORT": str(silent.port), "DATABASE": "d?read-timeout=2"}, {}, nothing,
             None, rb"database connection: .*i/o timeout"),
        ]
        for name, settings, env, broken, refusal, line in cases:
            with self.subTest(name), broken(), feed.Service(healthy_plan()) as service:
                service.proxy.refusal = refusal
                result = self.check(service, settings, env)
                self.assertEqual(result.status, 1, result.stdout)
                self.assertRegex(result.stdout, b"(?m)^" + line + b"$")
                lines = result.stdout.split(b"\n")
                self.assertEqual(lines[0], b"settings file .env: ok")
                if refusal is None:
                    self.assertEqual(lines[-4:], GOOD.split(b"\n")[-4:], result.stdout)
                self.assertEqual(sum(1 for text in lines[1:-1] if not re.search(rb": (ok|warning: )", text)), 1,
                                 result.stdout)
                if name == "database silent past read-timeout=2":
                    self.assertTrue(2 <= result.seconds < 10, result.seconds)
                cause = re.search(b"(?m)^database connection: (?!ok$)(.*)$", result.stdout)
                if cause is not None:
                    # A run stops there, before any statement, with the same text.
                    run = self.check(service, settings, env, args=())
                    self.assertEqual(run.status, 1)
                    fatal_line = run.stderr.splitlines()[-1]
                    self.assertEqual(masked(fatal_line.split(b" ", 2)[-1]), masked(cause.group(1)))
            self.assertEqual(self.table_state(), self.before)

    def test_grants_the_server_passes_over_do_not_count(self):
        """information_schema lists grants that match the database's or the
        table's name in another letter case, and every database grant whose
        wildcards match, where the server takes only the most specific one: a
        run stops at its first statement, and so the check must fail."""
        account = f"{mariadb.sql_literal(self.db.user)}@'%'"
        own = mariadb.identifier(self.db.name)
        three = "DELETE, ALTER, INSERT"
        # (name, statements that give the three rights only where the server
        #  does not look, statements that take them back)
        cases = [
            ("a database grant in another letter case",
             f"GRANT {three} ON {mariadb.identifier(self.db.name.upper())}.* TO {account};",
             f"REVOKE {three} ON {mariadb.identifier(self.db.name.upper())}.* FROM {account};"),
            ("a wildcard database grant behind the database's own",
             f"GRANT {three} ON `check%`.* TO {account};",
             f"REVOKE {three} ON `check%`.* FROM {account};"),
            ("a table grant in another letter case",
             f"CREATE TABLE {own}.PHISH (id INT); GRANT {three} ON {own}.PHISH TO {account};",
             f"DROP TABLE {own}.PHISH;"),
        ]
        lacks = (b"rights on phish: the account '" + self.db.user.encode() +
                 b"'@'%' lacks the rights DELETE, ALTER, INSERT on phish")
        mariadb.admin_sql(f"REVOKE {three} ON {own}.* FROM {account};")
        self.addCleanup(mariadb.admin_sql, f"GRANT {three} ON {own}.* TO {account};")
        for name, give, take_back in cases:
            with self.subTest(name), feed.Service(healthy_plan()) as service:
                mariadb.admin_sql(give)
                try:
                    result = self.check(service)
                    self.assertEqual(self.table_state(), self.before)
                    run = self.check(service, args=())
                finally:
                    mariadb.admin_sql(take_back)
                    # The run's refused DELETE counts as the account's statement.
                    mariadb.admin_sql("FLUSH USER_STATISTICS;")
                self.assertIn(lacks + b"\n", result.stdout)
                self.assertEqual(result.status, 1)
                self.assertRegex(run.stderr, rb"DELETE command denied to user .*phish")
                self.assertEqual(run.status, 1)

    def test_a_missing_env_file_and_an_unwritable_output_stop_the_check(self):
        with feed.Service(healthy_plan()) as service:
            env = service.environment(**self.db.settings)
            missing = run_job(None, env=env, args=("--check",), timeout=60)
            self.assertEqual(missing.stdout, b"settings file .env: Error loading .env file\n")
            self.assertEqual(missing.status, 1)
            self.assertEqual(service.requests, [])
            with open("/dev/full", "wb") as full:
                unwritable = run_job("", env=env, args=("--check",), stdout=full, timeout=60)
            self.assertRegex(unwritable.stderr,
                             b"^" + FATAL_STAMP + b"cannot write to standard output: No space left on device\n$")
            self.assertEqual(unwritable.status, 1)

    def test_on_the_journal_a_failure_is_an_error_and_a_warning_a_warning(self):
        plan = {"/v2/dbsize": [{"status": 404, "body": "7"}], "/v2/all": [{"status": 200, "body": "[]"}]}
        with feed.Service(plan) as service:
            settings = dict(self.db.settings, DB_PASS="not-it")
            stdout, stderr, status = run_with_streams(
                dotenv_text(settings), service.environment(JOURNAL_STREAM=lambda own: own), "journal", "journal",
                args=("--check",))
        self.assertEqual(status, 1)
        self.assertEqual([(priority, text.split(b": ", 1)[0]) for priority, text in records(stdout)],
                         [(6, b"settings file .env"), (3, b"database connection"),
                          (4, b"feed size request /v2/dbsize"), (6, b"feed size"),
                          (6, b"domain feed request /v2/all")])

    def test_check_beside_another_argument_is_a_usage_error(self):
        with feed.Service(healthy_plan()) as service:
            for args in (("--check", "extra"), ("extra", "--check")):
                with self.subTest(args=args):
                    result = self.check(service, args=args)
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(result.stderr,
                                     b"dbupdate: --check takes no other argument, but was given 'extra'\n"
                                     b"Try 'dbupdate --help' for more information.\n")
                    self.assertEqual(result.status, 2)
            self.assertEqual(service.requests, [])


if __name__ == "__main__":
    unittest.main()
