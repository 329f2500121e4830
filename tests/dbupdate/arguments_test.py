# SPDX-License-Identifier: Apache-2.0
"""The command line of the real binary: --help, -h and --version answer
without running anything, and every other argument but --check (check_test.py)
leaves the run as it is without arguments."""

import email.utils
import os
import re
import subprocess
import unittest

from harness import feed, mariadb
from harness.job import FATAL_STAMP, base_environment, dotenv_text, run_job
from harness.silent_server import SilentServer

USAGE = (b"Usage: dbupdate [--check | --help | --version]\n"
         b"\n"
         b"Rebuilds the MySQL table phish of known phishing domains from the\n"
         b"phishing-domain feed and reports each step on standard output.\n"
         b"Run it in a directory that holds a .env file: it reads the database\n"
         b"settings (DB_USER, DB_PASS, DB_HOST, DB_PORT, DATABASE) from the .env\n"
         b"file of the working directory, unless the environment already sets them.\n"
         b"\n"
         b"      --check    try the settings, the database and the feed as a run\n"
         b"                 would, without changing the table; one line per check,\n"
         b"                 exit status 0 when none failed, 1 when one did\n"
         b"  -h, --help     print this text and exit\n"
         b"      --version  print the version and exit\n"
         b"\n"
         b"--check takes no other argument. Any other argument is ignored: the job\n"
         b"runs as without arguments.\n"
         b"See man dbupdate for the settings, the output and the exit status.\n")


CHANGELOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "debian", "changelog")


def changelog_field(name: str) -> str:
    """A field of the top entry of debian/changelog, as dpkg reads it: the
    package's version source, read here by dpkg's parser rather than by the
    build's."""
    return subprocess.run(["dpkg-parsechangelog", "-l", CHANGELOG, "-S", name], capture_output=True, text=True,
                          check=True).stdout.strip()


def version_text() -> bytes:
    year = email.utils.parsedate_to_datetime(changelog_field("Date")).year
    return (f"dbupdate {changelog_field('Version')}\n"
            f"Copyright (C) {year} the dbupdate authors\n"
            "License: Apache License 2.0 <https://www.apache.org/licenses/LICENSE-2.0>\n"
            "This is free software: you are free to change and redistribute it.\n"
            "There is NO WARRANTY, to the extent permitted by law.\n").encode()


class AnsweredArguments(unittest.TestCase):
    def setUp(self):
        self.listener = SilentServer()
        self.addCleanup(self.listener.close)
        proxy = f"http://127.0.0.1:{self.listener.port}"
        # Either .env would make a run fail loudly: the first is unreadable,
        # the second sends the database connection and the feed's proxy to
        # the listener, which counts them (and never answers, so a run there
        # would outlast the time limit).
        self.dotenvs = {
            "unparsable": "not-a-setting\n",
            "pointing at the listener": dotenv_text(
                {**self.listener.settings(), "HTTPS_PROXY": proxy, "HTTP_PROXY": proxy}),
        }

    def test_help_and_version_print_and_exit_before_the_run(self):
        cases = [
            (("--help",), USAGE),
            (("-h",), USAGE),
            (("--version",), version_text()),
            # The first of them decides; other arguments around them are ignored.
            (("--version", "--help"), version_text()),
            (("--dry-run", "-x", "-h", "--version"), USAGE),
            (("help", "--version", "-h"), version_text()),
            (("--help", "--check"), USAGE),
        ]
        env = base_environment(HTTPS_PROXY=f"http://127.0.0.1:{self.listener.port}")
        for name, dotenv in self.dotenvs.items():
            for args, expected in cases:
                with self.subTest(dotenv=name, args=args):
                    result = run_job(dotenv, env=env, args=args, timeout=30)
                    self.assertEqual(result.stdout, expected)
                    self.assertEqual(result.stderr, b"")
                    self.assertEqual(result.status, 0)
        self.assertEqual(self.listener.connections, 0)

    def test_a_failed_write_is_a_failure(self):
        for args in (("--help",), ("--version",)):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                result = run_job(self.dotenvs["pointing at the listener"], args=args, stdout=full, timeout=30)
                self.assertRegex(result.stderr,
                                 b"^" + FATAL_STAMP + b"cannot write to standard output: No space left on device\n$")
                self.assertEqual(result.status, 1)
        self.assertEqual(self.listener.connections, 0)


STAMP = rb"\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}"


def stdout_shape(stdout: bytes) -> bytes:
    """Stdout with the times, which differ from run to run, taken out."""
    shape = re.sub(STAMP, b"<time>", stdout)
    return re.sub(rb"(Time until completion:  )\S+\n", rb"\1<elapsed>\n", shape)


class IgnoredArguments(unittest.TestCase):
    def setUp(self):
        self.db = mariadb.create_test_database("arguments_e2e")
        self.addCleanup(self.db.drop)

    def test_other_arguments_run_the_job_as_without_arguments(self):
        domains = ["a.example", "--help.example", "b.example"]
        with feed.Service(feed.domain_plan(domains)) as service:
            env = service.environment(**self.db.settings)
            # The first run empties a table that is already empty; from the
            # second on every run starts from the same table.
            first = run_job("", env=env)
            self.assertEqual(first.status, 0, first.stderr)
            rows = mariadb.phish_rows(self.db.name)
            self.assertEqual([row[1] for row in rows[2:]], [d.encode() for d in domains])

            runs = {}
            ignored = ("-x", "--helpx", "help", "--HELP", "-hv", "--version=2", "--checks", "--")
            for args in [(), ("--dry-run",), ignored]:
                with self.subTest(args=args):
                    result = run_job("", env=env, args=args)
                    self.assertEqual(result.status, 0, result.stderr)
                    self.assertTrue(result.stdout.startswith(b"\x1b[2JScript started at "), result.stdout)
                    self.assertEqual(mariadb.phish_rows(self.db.name), rows)
                    runs[args] = stdout_shape(result.stdout)
            self.assertIn(b"Total number of rows affected: 3\n", runs[()])
            for args, shape in runs.items():
                self.assertEqual(shape, runs[()], args)


if __name__ == "__main__":
    unittest.main()
