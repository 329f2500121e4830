# SPDX-License-Identifier: Apache-2.0
"""What the cluster checks share: the job's database on a server, runs of
the real binary that can be interrupted from outside, the `phish` table of
each server, and the comparison that the report prints.

    db = JobDatabase.create(node)                 # schema.sql, a job account
    with feed.Service(feed.domain_plan(domains)) as service:
        run = RunningJob(db.settings(node), service)
        result = run.finish()
    comparison = compare({n.name: phish_rows(n, db.name) for n in nodes})
    print(comparison.figures())   # rows per server, first differing id
"""

from __future__ import annotations

import os
import re
import secrets
import shutil
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass

from cluster.servers import SqlError
from harness import job, mariadb

# Reads on a Galera node wait until the node has applied everything the
# cluster committed before the read; elsewhere the variable is unknown.
SYNC_WAIT = "SET SESSION wsrep_sync_wait = 1; "


@dataclass
class JobDatabase:
    name: str
    user: str
    password: str

    @classmethod
    def create(cls, server, name: str = "phishdb"):
        """The database with the table of deploy/schema.sql and an account
        for the job, made on `server` (replicated from there)."""
        db = cls(name, "dbupdate", secrets.token_hex(12))
        with open(mariadb.SCHEMA, encoding="utf-8") as f:
            schema = f.read()
        server.sql(f"CREATE DATABASE {name} CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;"
                   f"CREATE USER '{db.user}'@'%' IDENTIFIED BY '{db.password}';"
                   f"GRANT ALL ON {name}.* TO '{db.user}'@'%';")
        server.sql(schema, name)
        return db

    def settings(self, server, options: str = "") -> dict:
        """The job's five settings for `server`; `options` are connection
        options such as "read-timeout=3"."""
        database = f"{self.name}?{options}" if options else self.name
        return {"DB_USER": self.user, "DB_PASS": self.password, "DB_HOST": server.host,
                "DB_PORT": str(server.port), "DATABASE": database}


class RunningJob:
    """The real binary, started in a scratch directory of its own and left
    running, so that a server can be frozen or killed under it."""

    def __init__(self, settings: dict, service):
        self.workdir = tempfile.mkdtemp(prefix="dbupdate-cluster-job-")
        job.write_dotenv(self.workdir, job.dotenv_text(settings))
        self.started = time.monotonic()
        self.process = subprocess.Popen([job.binary()], cwd=self.workdir, env=service.environment(),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
        self.ended = None

    def finish(self, timeout: float = 300) -> job.JobResult:
        try:
            out, err = self.process.communicate(timeout=timeout)
        finally:
            self.stop()
        self.ended = time.monotonic()
        return job.JobResult(out, err, self.process.returncode, self.ended - self.started)

    def stop(self):
        """Ends the job if it still runs (a check that failed half-way must
        not leave it writing into the next one)."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def wait_for_rows(self, server, database: str, count: int, like: str = "%", timeout: float = 120) -> int:
        """Waits until `server`'s `phish` holds at least `count` rows whose
        Domain is LIKE `like`, while the job still runs; gives the count
        seen."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                seen = int(server.value(f"SELECT COUNT(*) FROM phish WHERE Domain LIKE '{like}'", database))
            except SqlError:  # a count that met the job's DDL (on Galera: 1213)
                continue
            if seen >= count:
                return seen
            time.sleep(0.02)
        raise AssertionError(f"the job did not reach {count} rows on {server.name} "
                             f"(exit status {self.process.poll()})")


def phish_rows(server, database: str, sync_wait: bool = False) -> list:
    """`phish` on `server` in id order as (id, Domain, Reporter, Evidence),
    the texts as their hex digits ("NULL" for NULL)."""
    rows = server.sql((SYNC_WAIT if sync_wait else "") +
                      "SELECT id, HEX(Domain), IFNULL(HEX(Reporter), 'NULL'), IFNULL(HEX(Evidence), 'NULL') "
                      "FROM phish ORDER BY id;", database)
    return [(int(r[0]), *r[1:]) for r in rows]


def domains_of(rows) -> list:
    return [bytes.fromhex(r[1]).decode("utf-8") for r in rows]


def auto_increment(server, database: str) -> int:
    """The table's next auto-increment value, the one SHOW CREATE TABLE
    prints (None where the table has none yet)."""
    value = server.value("SELECT AUTO_INCREMENT FROM information_schema.TABLES "
                         f"WHERE TABLE_SCHEMA = '{database}' AND TABLE_NAME = 'phish'")
    return None if value in (None, "NULL") else int(value)


@dataclass
class Comparison:
    counts: dict           # server name -> rows
    first_difference: int  # the lowest id whose row is not the same everywhere, or None

    @property
    def same(self) -> bool:
        return self.first_difference is None

    def figures(self) -> str:
        rows = ", ".join(f"{name} {count}" for name, count in self.counts.items())
        differing = "none" if self.same else str(self.first_difference)
        return f"rows: {rows}; first differing id: {differing}"


def compare(tables: dict) -> Comparison:
    """Compares the `phish_rows` of several servers row by row."""
    by_id = {name: {row[0]: row for row in rows} for name, rows in tables.items()}
    first = None
    for row_id in sorted(set().union(*by_id.values())):
        if len({rows.get(row_id) for rows in by_id.values()}) > 1:
            first = row_id
            break
    return Comparison({name: len(rows) for name, rows in tables.items()}, first)


def report(scenario: str, *lines: str):
    """One scenario's block of the group's output."""
    print(f"\n== {scenario}", flush=True)
    for line in lines:
        print(f"   {line}", flush=True)


def outcome(result: job.JobResult) -> str:
    """A run's outcome for the report: exit status, time, the counts it
    printed, and its client log lines and fatal line (not the progress
    bar's redraws)."""
    out = result.stdout.decode("utf-8", "replace")
    deleted = re.search(r"^Deletion: Number of rows affected: (\d+)$", out, re.MULTILINE)
    total = re.search(r"^Total number of rows affected: (\d+)$", out, re.MULTILINE)
    # A line of its own ends the bar's last redraw, unless the run stops
    # in the middle of the loop: then the fatal line follows the redraw.
    stamped = (re.search(r"(\[mysql\] )?\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*", piece)
               for piece in re.split(r"[\r\n]", result.stderr.decode("utf-8", "replace")))
    errors = [m.group(0) for m in stamped if m]
    return (f"exit status {result.status} after {result.seconds:.1f} s; "
            f"deleted {deleted.group(1) if deleted else '-'}, inserted {total.group(1) if total else '-'}"
            + ("; " + " | ".join(errors) if errors else ""))


def servers_dir(scratch: str):
    """Points the feed stand-in's certificates at `scratch` unless a test
    run already chose a directory."""
    os.environ.setdefault("DBUPDATE_TEST_SERVERS_DIR", os.path.join(scratch, "servers"))


class TopologyTest(unittest.TestCase):
    """Scenarios that share one set-up of servers, started once for the
    class in a scratch directory and stopped (and removed) after it. A
    subclass names `topology` (a class of cluster.topologies taking the
    scratch directory) and `writer` (where the job's database is made)."""

    topology = None

    @classmethod
    def writer(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="dbupdate-cluster-servers-")
        servers_dir(cls.scratch)
        cls.servers = cls.topology(cls.scratch)
        try:
            cls.servers.start()
            cls.db = JobDatabase.create(cls.writer())
        except BaseException:
            # The logs go with the scratch directory: show why first.
            for server in cls.servers.members:
                print(f"--- {server.name}: {server.log}\n{server.log_tail()}", flush=True)
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.servers.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def start_job(self, server, service, options: str = "") -> RunningJob:
        run = RunningJob(self.db.settings(server, options), service)
        self.addCleanup(run.stop)
        return run

    def assert_job_rows(self, rows, domain_list, first_id: int = 1, step: int = 1):
        """The seed rows, then `domain_list` in feed order, numbered from
        `first_id` by `step`."""
        self.assertEqual([r[0] for r in rows], [first_id + step * i for i in range(len(rows))])
        self.assertTrue(all(r[2] != "NULL" for r in rows[:2]), "the two seed rows come first")
        self.assertTrue(all(r[2] == "NULL" for r in rows[2:]), "no other row has a reporter")
        self.assertEqual(domains_of(rows[2:]), domain_list)
