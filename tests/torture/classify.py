# SPDX-License-Identifier: Apache-2.0
"""The judgement of one run: complete, a clean fatal stop, or a fault, from
its exit status, standard output and error and the table it left, by the
rules of RULES."""

from __future__ import annotations

import re
import signal
from dataclasses import dataclass, field

from harness import domains as generated_domains
from place import FailedAllocation


FEED_DOMAINS = generated_domains.generated(4, seed=19)
SENTINEL = b"left-by-the-previous-run.example"
FATAL_LINE = re.compile(rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n")
CLIENT_LOG_LINE = re.compile(rb"\[mysql\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n")
# A progress redraw outside terminal mode: the bare line, back to back.
PROGRESS = re.compile(rb"-?\d+(?: / -?\d+)? \[[-_>]*\]? (?:-?\d+\.\d{2}|\?)% (?:\?|\d+) p/s "
                      rb"(?:\?|ETA -?[0-9hm.]+?s|[0-9hm.]+?s)")
STAMP = rb"\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}"
MEMORY = re.compile(rb"out of memory|cannot allocate memory|memory allocation|malloc failure|not enough memory",
                    re.IGNORECASE)
# Texts that, after an allocation failure, name a cause that is not it.
WRONG_CAUSES = [rb"response headers too large", rb"error setting certificate file", rb"Couldn't connect",
                rb"Failed to connect", rb"digest algorithm too weak", rb"unsupported", rb"Access denied",
                rb"using password: NO"]


def complete_stdout(total: int) -> re.Pattern:
    lines = [rb"\x1b\[2JScript started at " + STAMP,
             rb"Deletion: Number of rows affected: \d+",
             rb"Altering: Number of rows affected: 0",
             rb"Insert: Number of rows affected: 1",
             rb"Insert: Number of rows affected: 1",
             rb"Status code dbsize endpoint:  200",
             STAMP + rb": Initial database table setup done",
             rb"Status code:  200",
             b"Total number of rows affected: %d" % total,
             rb"Recent changes recieved and has been added to the database\. Removed domains deleted from "
             rb"database\. Reorded domains\.",
             rb"Script ended at " + STAMP,
             rb"Time until completion:  \S+"]
    return re.compile(b"\n".join(lines) + b"\n")


@dataclass
class Outcome:
    variant: str
    mode: str
    n: int
    kind: str                      # complete, fatal, or fault
    problems: list = field(default_factory=list)
    status: int = 0
    seconds: float = 0.0
    stdout: bytes = b""
    stderr: bytes = b""
    message: bytes = b""           # the fatal line's message
    table: str = ""
    failed: FailedAllocation = None
    stacks: str = ""               # of a hung process, when gdb is there
    count: int = None              # allocations counted, when the process wrote them
    rows: list = None              # the table after the run
    secrets: list = field(default_factory=list)
    known: str = ""                # the reason, when the fault is a listed known one

    @property
    def apart(self) -> bool:
        """A fault whose failed allocation lies in start-up code the job does not own."""
        return self.kind == "fault" and self.failed is not None and self.failed.owner == "start-up"

    def summary(self) -> dict:
        return {"variant": self.variant, "mode": self.mode, "n": self.n, "kind": self.kind,
                "problems": self.problems, "status": self.status, "seconds": round(self.seconds, 3),
                "message": self.message.decode(errors="replace"), "table": self.table,
                "owner": self.failed.owner if self.failed else None, "known": self.known,
                "signature": self.failed.signature() if self.failed else None,
                "source": self.failed.our_source() if self.failed else None}


@dataclass
class Facts:
    """What one run left, read once for the rules."""
    status: int
    hung: bool
    stdout: bytes
    output: bytes          # standard output and error
    err: bytes             # standard error less the progress bar's redraws and the client's log lines
    fatal: re.Match | None  # the one dated fatal line that is all of `err`
    log_lines: list        # the client's log lines
    secrets: list
    rows: list
    expected: list
    run_seconds: int

    @property
    def stopped(self) -> bool:
        """Exit status 1, as a clean stop ends."""
        return self.status == 1 and not self.hung

    @property
    def completed(self) -> bool:
        return self.status == 0 and not self.hung


def read_facts(outcome: Outcome, rows: list, expected: list, hung: bool, run_seconds: int) -> Facts:
    err = PROGRESS.sub(b"", outcome.stderr)
    log_lines = CLIENT_LOG_LINE.findall(err)
    err = CLIENT_LOG_LINE.sub(b"", err)
    return Facts(status=outcome.status, hung=hung, stdout=outcome.stdout, output=outcome.stdout + outcome.stderr,
                 err=err, fatal=FATAL_LINE.fullmatch(err) if err else None, log_lines=log_lines,
                 secrets=outcome.secrets, rows=rows, expected=expected, run_seconds=run_seconds)


def other_causes(f: Facts) -> list:
    return [cause.decode() for cause in WRONG_CAUSES if re.search(cause, f.output)]


def foreign_log_lines(f: Facts) -> list:
    """The client's log lines that do not name the memory failure, without
    their stamp and with addresses and ports as A:P, so that like lines
    group together."""
    texts = []
    for line in f.log_lines:
        if not MEMORY.search(line):
            text = re.sub(r"^\[mysql\] \S+ \S+ ", "", line.decode(errors="replace").strip())
            texts.append(re.sub(r"[\d.]+:\d+", "A:P", text))
    return texts


def table_states(expected: list) -> list:
    """The tables a run that stops can leave: untouched, after each of its
    statements in turn, or the second seed row alone (the first seed
    insert failed, the second went through)."""
    return [[(SENTINEL, b"torture", None)]] + [expected[:k] for k in range(len(expected) + 1)] + [expected[1:2]]


# The judgement of a run: each row a problem and when a run has it. The
# test gives nothing (no problem), True (the problem once), or the values
# the problem's {} takes, one problem each. A run with no problem is
# complete (exit 0) or a clean fatal stop (exit 1); any problem makes it a
# fault. Rows in the order the problems are reported.
RULES = [
    ("a secret is printed", lambda f: [s for s in f.secrets if s in f.output]),
    ("hang (killed after {}s)", lambda f: [f.run_seconds] if f.hung else []),
    ("signal {}", lambda f: [signal.Signals(-f.status).name] if not f.hung and f.status < 0 else []),
    ("exit status {}", lambda f: [f.status] if not f.hung and f.status not in (0, 1) and f.status >= 0 else []),
    ("not exactly one dated fatal line at the end of standard error", lambda f: f.stopped and f.fatal is None),
    ("text on standard error", lambda f: not f.stopped and bool(f.err)),
    ("client log line: {}", foreign_log_lines),
    ("names another cause: {}", other_causes),
    ("fatal line does not name the memory failure",
     lambda f: f.stopped and f.fatal is not None and not MEMORY.search(f.fatal.group(1)) and not other_causes(f)),
    ("standard output is not that of a complete run",
     lambda f: f.completed and not complete_stdout(len(FEED_DOMAINS)).fullmatch(f.stdout)),
    ("table is not the seed rows and the feed", lambda f: f.completed and f.rows != f.expected),
    ("table in no state of the run's statements", lambda f: not f.completed and f.rows not in table_states(f.expected)),
]


def problems_of(f: Facts) -> list:
    problems = []
    for problem, test in RULES:
        found = test(f)
        if found is True:
            problems.append(problem)
        elif found:
            problems += [problem.format(value) for value in found]
    return problems


def classify(outcome: Outcome, rows: list, expected: list, hung: bool, run_seconds: int):
    """Judges `outcome` by RULES, adding to the problems the run already
    has (proxy credentials sent astray); sets its kind, fatal message and
    table."""
    f = read_facts(outcome, rows, expected, hung, run_seconds)
    outcome.problems += problems_of(f)
    if f.stopped and f.fatal is not None:
        outcome.message = f.fatal.group(1)
    outcome.table = describe_table(rows, expected)
    if not outcome.problems:
        outcome.kind = "complete" if outcome.status == 0 else "fatal"


def describe_table(rows: list, expected: list) -> str:
    if rows == [(SENTINEL, b"torture", None)]:
        return "untouched"
    if expected and rows == expected:
        return "seeds+feed"
    if expected and rows == expected[:len(rows)]:
        return f"first {len(rows)} of {len(expected)}"
    return f"{len(rows)} rows: " + ", ".join((r[0] or b"NULL").decode(errors="replace") for r in rows[:8])
