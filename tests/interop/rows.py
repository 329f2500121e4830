# SPDX-License-Identifier: Apache-2.0
"""A row of the interop table: one run of the real binary against a real
server (or through a real proxy or web server) with one setting, and what
the run must end with: its exit status, its fatal text, and the table.

    row = Row("mysql_sha2_fast", "caching_sha2_password, fast path", account="sha2")
    verdict = row.run(target)     # a Verdict, printed as the table's line

A target is the server the job writes to, its accounts and the feed the job
reads: the feed stand-in behind its CONNECT proxy for the database rows,
nginx (and squid) for the web rows.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Callable, Optional

from cluster.tables import domains_of, phish_rows
from harness import job

DATABASE = "phishdb"
# The table as each run finds it: rows no run of the job writes, under ids
# it never gives, so that an untouched table shows as such.
STALE = [(7, "stale-1.example"), (8, "stale-2.example"), (9, "stale-3.example")]

# What a run leaves in the table.
COMPLETE = "complete"    # the two seed rows, then the feed in order, ids from 1
UNTOUCHED = "untouched"  # the stale rows, as before the run
SEEDED = "seeded"        # the two seed rows only (the run stopped at the feed)


@dataclass
class Account:
    user: str
    password: str


@dataclass
class Target:
    """The server of a group of rows and what its runs need."""
    label: str                       # e.g. "MySQL 9.7.4-2"
    server: object                   # chroots.Server
    accounts: dict                   # name → Account
    domains: list                    # what the feed lists
    environment: Callable[[], dict]  # the feed's variables for a run (proxy, CA)

    def settings(self, account: Account, options: str, host: str = None, port: int = None) -> dict:
        database = f"{DATABASE}?{options}" if options else DATABASE
        return {"DB_USER": account.user, "DB_PASS": account.password, "DB_HOST": host or self.server.host,
                "DB_PORT": str(port or self.server.port), "DATABASE": database}

    def reset_table(self):
        values = ", ".join(f"({i}, '{d}')" for i, d in STALE)
        self.server.sql(f"TRUNCATE TABLE phish; INSERT INTO phish (id, Domain) VALUES {values};", DATABASE)

    def table(self) -> tuple:
        """(what the table holds, its description for the report)."""
        rows = phish_rows(self.server, DATABASE)
        ids = [r[0] for r in rows]
        shown = f"{len(rows)} rows" + (f", ids {ids[0]}-{ids[-1]}" if ids else "")
        seeds_first = len(rows) >= 2 and all(r[2] != "NULL" for r in rows[:2]) and ids[:2] == [1, 2]
        if seeds_first and ids == list(range(1, len(rows) + 1)) and domains_of(rows[2:]) == self.domains:
            return COMPLETE, shown + ", seed rows then the feed in order"
        if seeds_first and len(rows) == 2:
            return SEEDED, shown + ", the seed rows only"
        if [(r[0], d) for r, d in zip(rows, domains_of(rows))] == STALE:
            return UNTOUCHED, shown + ", untouched"
        return "other", shown


@dataclass
class Verdict:
    row: "Row"
    target: str
    ok: bool
    outcome: str
    table: str
    problems: list

    def line(self) -> str:
        return f"{'PASS' if self.ok else 'FAIL'}  {self.row.name}"


@dataclass
class Row:
    """`name` is stable: the README and the man page cite it.

    The run logs in as `account` with the connection `options`, `host` in
    place of the server's first address when given, and `env` added to the
    feed's variables. `before` runs first (with the Target) and may give a
    port for the job to connect to instead of the server's (a relay's);
    `check` runs after the run: it returns what it found wrong, if anything,
    and what it saw. The run must end with `status`, the fatal text matching `fatal`
    (a regular expression, whole) or none, and the table `table` (COMPLETE,
    UNTOUCHED or SEEDED)."""
    name: str
    setting: str
    account: str = "sha2"
    options: str = ""
    host: Optional[str] = None
    env: dict = field(default_factory=dict)
    status: int = 0
    fatal: Optional[str] = None
    table: str = COMPLETE
    before: Optional[Callable] = None
    check: Optional[Callable] = None
    label: Optional[str] = None   # the table's server column, when not the target's server
    client_log: Optional[str] = None  # a regular expression one client log line must match (searched)


    def run(self, target: Target) -> Verdict:
        target.reset_table()
        port = self.before(target) if self.before else None
        settings = target.settings(target.accounts[self.account], self.options, self.host, port)
        env = job.base_environment(**{**target.environment(), **self.env})
        result = job.run_job(job.dotenv_text(settings), env=env, timeout=300)
        fatal = fatal_text(result.stderr)
        table, shown = target.table()
        problems = []
        if result.status != self.status:
            problems.append(f"exit status {result.status}, not {self.status}")
        if self.fatal is None and fatal is not None:
            problems.append("a fatal stop where none was due")
        elif self.fatal is not None and (fatal is None or not re.fullmatch(self.fatal, fatal)):
            problems.append(f"the fatal text is not /{self.fatal}/")
        if table != self.table:
            problems.append(f"the table is not {self.table}")
        log_lines = client_log_lines(result.stderr)
        if self.client_log and not any(re.search(self.client_log, line) for line in log_lines):
            problems.append(f"no client log line /{self.client_log}/")
        seen = ""
        if self.check:
            wrong, seen = self.check(target)
            problems += wrong
        outcome = f"exit {result.status}" + (f", \"{fatal}\"" if fatal else "")
        if log_lines:
            outcome += "; client log: " + " | ".join(log_lines)
        if seen:
            outcome += f"; {seen}"
        return Verdict(self, self.label or target.label, not problems, outcome, shown, problems)


def all_of(*checks):
    """One row check made of several: every problem, every finding."""
    def check(target):
        wrong, seen = [], []
        for one in checks:
            w, s = one(target)
            wrong += w
            seen.append(s)
        return wrong, "; ".join(seen)
    return check


_STAMPED = re.compile(r"(\[mysql\] )?\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)")


def _stamped_lines(stderr: bytes) -> list:
    # The progress bar redraws with carriage returns; a fatal line in the
    # middle of the loop follows its last redraw.
    pieces = re.split(r"[\r\n]", stderr.decode("utf-8", "replace"))
    return [m for m in (_STAMPED.search(p) for p in pieces) if m]


def fatal_text(stderr: bytes) -> Optional[str]:
    """The message of the run's fatal line, without its time stamp."""
    fatal = [m.group(2) for m in _stamped_lines(stderr) if not m.group(1)]
    return fatal[-1] if fatal else None


def client_log_lines(stderr: bytes) -> list:
    return [m.group(2) for m in _stamped_lines(stderr) if m.group(1)]


def print_table(verdicts: list, versions: list):
    """The group's report: the versions that ran, then one line a row."""
    print("\n== interop: the job against real servers, proxies and web servers", flush=True)
    for text in versions:
        print(f"   {text}")
    width = max(len(v.row.name) for v in verdicts)
    target_width = max(len(v.target) for v in verdicts)
    for v in verdicts:
        print(f"{v.line():<{width + 6}}  {v.target:<{target_width}}  {v.row.setting}")
        print(f"{'':<{width + 6}}  -> {v.outcome}; table: {v.table}")
        for problem in v.problems:
            print(f"{'':<{width + 6}}  !! {problem}")
    failed = sum(1 for v in verdicts if not v.ok)
    print(f"\n== {len(verdicts) - failed} passed, {failed} failed, of {len(verdicts)} rows", flush=True)
