# SPDX-License-Identifier: Apache-2.0
"""Allocation-failure torture runs of the real binary.

One short, complete run of dbupdate (a handful of domains, through the
CONNECT proxy to the feed stand-in, into the private MariaDB) is repeated
with the failing allocator (libdbupdate_failalloc.so) preloaded: once for
each N with only the Nth allocation failing ("nth"), and once for each N
with every allocation from the Nth on failing ("from"). Each outcome is
classified:

  complete  exit 0, the standard output of a whole run, nothing on standard
            error but the progress bar, the table the seed rows and the feed;
  fatal     exit 1, one dated fatal line at the very end of standard error
            that names the memory failure, nothing else on standard error
            but the progress bar, and the table in the state of one of the
            run's statements;
  anything else is a fault: a signal, a hang (killed after a time bound),
  another exit status, undated or extra error text, a secret in the output,
  "using password: NO", a fatal line naming another cause, or a table that
  no statement of the run could have left.

The place of the failed allocation comes from the allocator's backtrace:
whether main had been entered, the innermost frame in the job's own code
(function and source line) and the library it failed in. Failures before
main in code that is not the job's are told apart.

    python3 torture.py --binary build/dbupdate --allocator build/tests/torture/libdbupdate_failalloc.so \
        [--variants plain,tls,ed25519] [--modes nth,from] [--stride K] [--jobs J] [--json out.json] [--findings out.md]

Outside CTest it starts MariaDB servers of its own; under CTest it uses the
fixtures' servers named by DBUPDATE_TEST_SERVERS_DIR.
"""

from __future__ import annotations

import argparse
import base64
import bisect
import collections
import concurrent.futures
import json
import os
import re
import secrets
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import domains as generated_domains, feed, job, mariadb  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TLS_SERVER_SCRIPT = os.path.join(ROOT, "tests", "fixtures", "mariadb_tls_server.py")

FEED_DOMAINS = generated_domains.generated(4, seed=19)
SENTINEL = b"left-by-the-previous-run.example"
RUN_SECONDS = 20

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


# --- Where the failed allocation was.

@dataclass
class Frame:
    obj: str        # the object's file name, such as libcrypto.so.3 or dbupdate
    symbol: str     # the dynamic symbol, or "" when there is none
    offset: int     # from the symbol, or from the object's start when there is no symbol
    where: str = ""  # for the job's own frames: function at file:line


FRAME = re.compile(r"^(?P<path>[^(\[]+)\((?P<symbol>[^+)]*)(?:\+0x(?P<offset>[0-9a-f]+))?\) ?\[0x[0-9a-f]+\]$")


class Symbolizer:
    """Turns frames of the binary (PIE, no dynamic symbols) into function and
    source position with addr2line; cached, shared by the workers."""

    def __init__(self, binary: str):
        self.binary = os.path.realpath(binary)
        self.cache = {}
        self.lock = threading.Lock()
        self.symbols = None

    def _symbol_address(self, name: str):
        if self.symbols is None:
            out = subprocess.run(["nm", "--defined-only", self.binary], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, check=False).stdout.decode(errors="replace")
            self.symbols = {}
            for line in out.splitlines():
                parts = line.split()
                if len(parts) == 3:
                    self.symbols[parts[2]] = int(parts[0], 16)
        return self.symbols.get(name)

    def prefetch(self, offsets):
        """Symbolizes many offsets (no symbol) with one addr2line."""
        with self.lock:
            wanted = sorted({o for o in offsets if ("", o) not in self.cache})
        for chunk in (wanted[i:i + 2000] for i in range(0, len(wanted), 2000)):
            out = subprocess.run(["addr2line", "-e", self.binary, "-f", "-C", *(hex(o - 1) for o in chunk)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 check=False).stdout.decode(errors="replace").splitlines()
            with self.lock:
                for i, offset in enumerate(chunk):
                    if 2 * i + 1 < len(out):
                        self.cache[("", offset)] = f"{_short_function(out[2 * i])} at {_short_path(out[2 * i + 1])}"

    def where(self, symbol: str, offset: int) -> str:
        key = (symbol, offset)
        with self.lock:
            if key in self.cache:
                return self.cache[key]
            base = self._symbol_address(symbol) if symbol else 0
            text = ""
            if base is not None:
                out = subprocess.run(["addr2line", "-e", self.binary, "-f", "-C", "-i", hex(base + offset - 1)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     check=False).stdout.decode(errors="replace").splitlines()
                # addr2line -i: innermost inline first; pairs of function, file:line.
                pairs = [(out[i], out[i + 1]) for i in range(0, len(out) - 1, 2)]
                text = " <- ".join(f"{_short_function(fn)} at {_short_path(pos)}" for fn, pos in pairs
                                   if "/usr/include/" not in pos) or " <- ".join(
                                       f"{_short_function(fn)} at {_short_path(pos)}" for fn, pos in pairs)
            self.cache[key] = text
            return text


def _short_function(name: str) -> str:
    """The function's qualified name without template arguments and
    parameters: dbupdate::feed::Transport::drive."""
    out, depth = [], 0
    for ch in name:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(ch)
    return "".join(out).strip()


def _short_path(position: str) -> str:
    marker = position.find("/src/")
    if marker < 0:
        marker = position.find("/tests/")
    return position[marker + 1:] if marker >= 0 else position


def call_site(is_job: list, names: list):
    """The index of the frame of the job's own code that made the call which
    led to the allocation: the innermost frame of the job's code that is not
    a callback. A callback is a frame of the job's code called from a
    library while more of the job's code lies further out: OpenSSL's
    allocation hooks, the HTTP library's write callback. None when no frame
    is the job's."""
    own = [i for i, mine in enumerate(is_job) if mine and not names[i].startswith("_start")]
    for k, i in enumerate(own):
        called_from_library = i + 1 < len(is_job) and not is_job[i + 1]
        # A standard library template compiled into the binary (std::thread's
        # constructor) is the library's code too.
        library_template = " at /usr/include/" in names[i] and " at src/" not in names[i]
        if (called_from_library or library_template) and k + 1 < len(own):
            continue
        return i
    return None


@dataclass
class FailedAllocation:
    number: int
    size: int
    main_thread: bool
    in_main: bool
    frames: list

    @property
    def job_frames(self):
        return [f for f in self.frames if f.where]

    @property
    def owner(self) -> str:
        """"job" when the job's own code is on the stack, else "start-up" for
        a failure before main, "library thread" for one on a thread that no
        frame of the job's code started."""
        if self.job_frames:
            return "job"
        return "start-up" if not self.in_main else "library thread"

    @property
    def library(self) -> str:
        """The object the failing call came from (the innermost frame that is
        neither the allocator nor the C library's own allocation code)."""
        for f in self.frames:
            if f.obj.startswith("libc.so") and f.symbol in ("", "malloc", "calloc", "realloc", "strdup"):
                continue
            return f.obj
        return "?"

    @property
    def site(self):
        """The frame of the job's code that made the call (see call_site)."""
        i = call_site([bool(f.where) for f in self.frames], [f.where for f in self.frames])
        return None if i is None else self.frames[i]

    def our_source(self) -> str:
        """The source file of the call site, or of the job's innermost frame, or ""."""
        for f in ([self.site] if self.site else []) + self.job_frames:
            match = re.search(r" at (src/[^: ]+)", f.where)
            if match:
                return match.group(1)
        return ""

    def signature(self) -> str:
        site = self.site
        inner = site.where.split(" <- ")[-1] if site else ""
        inner = re.sub(r":\d+( \(discriminator \d+\))?", "", inner)
        return f"{self.owner}/{self.library}/{inner}"

    def text(self) -> str:
        head = (f"allocation {self.number} of {self.size} bytes, {'main thread' if self.main_thread else 'other thread'}, "
                f"{'in main' if self.in_main else 'before main'}")
        lines = [head]
        for f in self.frames:
            name = f"{f.obj}({f.symbol}+{f.offset:#x})" if f.symbol else f"{f.obj}(+{f.offset:#x})"
            lines.append(f"  {name}" + (f"  {f.where}" if f.where else ""))
        return "\n".join(lines)


def read_failed_allocation(path: str, symbolizer: Symbolizer):
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    if not lines:
        return None
    head = re.match(r"allocation (\d+) of (\d+) bytes failed in thread \d+( \(main\))?, (in|before) main", lines[0])
    if not head:
        return None
    frames = []
    for line in lines[1:]:
        match = FRAME.match(line.strip())
        if not match:
            continue
        path_, symbol, offset = match.group("path"), match.group("symbol"), int(match.group("offset") or "0", 16)
        obj = os.path.basename(path_)
        if obj.startswith("libdbupdate_failalloc"):
            continue
        frame = Frame(obj, symbol, offset)
        if os.path.realpath(path_) == symbolizer.binary or path_ == symbolizer.binary:
            frame.where = symbolizer.where(symbol, offset) or f"{symbol}+{offset:#x}"
        frames.append(frame)
    return FailedAllocation(int(head.group(1)), int(head.group(2)), bool(head.group(3)), head.group(4) == "in",
                            frames)


# --- One run.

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
class Variant:
    name: str
    server: str           # the fixture server's directory name under DBUPDATE_TEST_SERVERS_DIR
    tls: bool
    # The call sites whose edges the bounded sample takes (a regular
    # expression): over TLS, only the MySQL client's, which is what this
    # variant adds; the rest is the plain variant's. And how many calls of a
    # site's key tell sites apart: the job's function, the library function
    # it called, the next library's function that one called.
    sampled_sites: str = ""
    site_depth: int = 3
    # The account's authentication plugin when it is not the server's
    # password (ed25519: the client_ed25519 login).
    plugin: str = ""


VARIANTS = {"plain": Variant("plain", "mariadb", False),
            "tls": Variant("tls", "mariadb-tls", True, sampled_sites=r"^dbupdate::store::", site_depth=2),
            "ed25519": Variant("ed25519", "mariadb", False, sampled_sites=r"^dbupdate::store::mysql::",
                               site_depth=2, plugin="ed25519")}


class Worker:
    """One database of its own (and its own user and password) on the
    variant's server; one run at a time."""

    def __init__(self, variant: Variant, number: int):
        self.variant = variant
        self.password = f"Db-{secrets.token_hex(8)}-torture"
        self.db = mariadb.create_test_database(f"torture_{variant.name}_{number}", password=self.password)
        if variant.tls:
            mariadb.admin_sql(f"ALTER USER {mariadb.sql_literal(self.db.user)}@'%' REQUIRE SSL;")
        if variant.plugin:
            mariadb.install_auth_plugin(variant.plugin)
            mariadb.admin_sql(f"ALTER USER {mariadb.sql_literal(self.db.user)}@'%' IDENTIFIED VIA {variant.plugin} "
                              f"USING PASSWORD({mariadb.sql_literal(self.password)});")
        self.facts = mariadb.info()

    def settings(self) -> dict:
        if not self.variant.tls:
            return dict(self.db.settings)
        # Verified against SSL_CERT_FILE, which the feed reads too: the feed
        # takes the roots that the connection parsed (see Sweep.dotenv).
        return dict(self.db.settings, DB_HOST="localhost", DATABASE=self.db.name + "?ssl-mode=verify-identity")

    def table_then_reset(self) -> list:
        """The rows of `phish` as (Domain, Reporter, Evidence), then the table
        back to the sentinel row alone."""
        rows = mariadb.admin_sql(
            "SELECT IFNULL(HEX(Domain), 'NULL'), IFNULL(HEX(Reporter), 'NULL'), IFNULL(HEX(Evidence), 'NULL') "
            "FROM phish ORDER BY id; TRUNCATE TABLE phish; "
            f"INSERT INTO phish (Domain, Reporter) VALUES ({mariadb.sql_literal(SENTINEL)}, 'torture');",
            self.db.name)
        return [tuple(None if v == b"NULL" else bytes.fromhex(v.decode()) for v in row) for row in rows]

    def drop(self):
        self.db.drop()


class StrayListener:
    """Listens on the HTTP library's default proxy port (1080) on loopback
    and keeps what arrives: a run whose proxy settings were lost on the way
    would send its CONNECT, credentials included, here."""

    def __init__(self, port: int = 1080):
        listener = self

        class Keep(socketserver.BaseRequestHandler):
            def handle(self):
                self.request.settimeout(5)
                try:
                    while chunk := self.request.recv(65536):
                        with listener.lock:
                            listener.data += chunk
                        if b"\r\n\r\n" in chunk:
                            break
                except OSError:
                    pass

        class Server(socketserver.ThreadingTCPServer):
            allow_reuse_address = True
            daemon_threads = True

        self.server = Server(("127.0.0.1", port), Keep)
        self.port = port
        self.data = bytearray()
        self.lock = threading.Lock()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def received(self, *texts) -> bool:
        with self.lock:
            return any(t in self.data for t in texts)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Sweep:
    """The run's fixed parts: binary, allocator, feed service, secrets."""

    def __init__(self, binary: str, allocator: str, service: feed.Service, symbolizer: Symbolizer,
                 stray: StrayListener = None, run_seconds: int = RUN_SECONDS):
        self.binary = os.path.abspath(binary)
        self.allocator = os.path.abspath(allocator)
        self.service = service
        self.proxy_user = "torture"
        self.stray = stray
        self.symbolizer = symbolizer
        self.run_seconds = run_seconds
        self.expected_rows = None   # the table after a complete run, set by reference()
        self.gdb = shutil.which("gdb")
        self.plan_only = False      # only the reference run and the plan

    def dotenv(self, worker: Worker, proxy_password: str, scratch: str) -> str:
        proxy = f"http://{self.proxy_user}:{proxy_password}@127.0.0.1:{self.service.proxy.port}"
        roots = self.service.ca_file
        if worker.variant.tls:
            # One bundle for the feed and the MySQL connection: both test CAs.
            roots = os.path.join(scratch, "roots.pem")
            with open(roots, "wb") as out:
                for ca in (worker.facts["ca"], self.service.ca_file):
                    with open(ca, "rb") as f:
                        out.write(f.read())
        return job.dotenv_text({**worker.settings(), "HTTPS_PROXY": proxy, "SSL_CERT_FILE": roots})

    def run(self, worker: Worker, mode: str, n: int, trace_to: str = None) -> Outcome:
        """One run with the Nth allocation failing ("nth"), every one from
        the Nth on ("from"), or none (n == 0); with `trace_to`, every
        allocation's backtrace is written there (FAILALLOC_TRACE_FILE)."""
        scratch = tempfile.mkdtemp(prefix="dbupdate-torture-")
        try:
            # A proxy password of the run's own, so that what reaches the
            # stray listener can be told apart.
            proxy_password = f"Px-{secrets.token_hex(6)}-{mode}{n}"
            job.write_dotenv(scratch, self.dotenv(worker, proxy_password, scratch))
            trace = os.path.join(scratch, "failed-allocation")
            env = job.base_environment(LD_PRELOAD=self.allocator, FAILALLOC_BACKTRACE_FILE=trace,
                                       FAILALLOC_COUNT_FILE=os.path.join(scratch, "count"))
            if n:
                env["FAILALLOC_NTH" if mode == "nth" else "FAILALLOC_FROM"] = str(n)
            if trace_to:
                env["FAILALLOC_TRACE_FILE"] = trace_to
            start = time.monotonic()
            proc = subprocess.Popen([self.binary], cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            hung, stacks = False, ""
            try:
                stdout, stderr = proc.communicate(timeout=self.run_seconds)
            except subprocess.TimeoutExpired:
                hung = True
                stacks = self.stacks_of(proc.pid)
                os.killpg(proc.pid, signal.SIGKILL)
                stdout, stderr = proc.communicate()
            seconds = time.monotonic() - start
            outcome = Outcome(worker.variant.name, mode, n, "fault", status=proc.returncode, seconds=seconds,
                              stdout=stdout, stderr=stderr, stacks=stacks)
            outcome.failed = read_failed_allocation(trace, self.symbolizer)
            basic = base64.b64encode(f"{self.proxy_user}:{proxy_password}".encode())
            outcome.secrets = [worker.password.encode(), proxy_password.encode(), basic]
            if self.stray is not None and self.stray.received(proxy_password.encode(), basic):
                outcome.problems.append(f"proxy credentials sent to port {self.stray.port}")
            count_path = os.path.join(scratch, "count")
            if os.path.exists(count_path):
                with open(count_path, encoding="ascii") as f:
                    outcome.count = int(f.read() or "0")
            outcome.rows = rows = worker.table_then_reset()
            if self.expected_rows is not None:
                self.classify(outcome, worker, rows, hung)
            return outcome
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def stacks_of(self, pid: int) -> str:
        if not self.gdb:
            return ""
        proc = subprocess.run([self.gdb, "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, check=False)
        lines = [line for line in proc.stdout.decode(errors="replace").splitlines()
                 if line.startswith(("#", "Thread"))]
        return "\n".join(lines)

    def classify(self, outcome: Outcome, worker: Worker, rows: list, hung: bool):
        problems = outcome.problems
        output = outcome.stdout + outcome.stderr
        for secret in outcome.secrets:
            if secret in output:
                problems.append("a secret is printed")
        if hung:
            problems.append(f"hang (killed after {self.run_seconds}s)")
        elif outcome.status < 0:
            problems.append(f"signal {signal.Signals(-outcome.status).name}")
        elif outcome.status not in (0, 1):
            problems.append(f"exit status {outcome.status}")

        # Standard error: the progress bar's redraws, the client's log lines,
        # and at the end the fatal line. Anything else is extra text.
        err = PROGRESS.sub(b"", outcome.stderr)
        log_lines = CLIENT_LOG_LINE.findall(err)
        err = CLIENT_LOG_LINE.sub(b"", err)
        fatal = FATAL_LINE.fullmatch(err) if err else None
        if outcome.status == 1 and not hung:
            if fatal is None:
                problems.append("not exactly one dated fatal line at the end of standard error")
            else:
                outcome.message = fatal.group(1)
        elif err:
            problems.append("text on standard error")
        for line in log_lines:
            if not MEMORY.search(line):
                # Without its stamp, and with addresses and ports as A:P, so
                # that like lines group together.
                text = re.sub(r"^\[mysql\] \S+ \S+ ", "", line.decode(errors="replace").strip())
                problems.append("client log line: " + re.sub(r"[\d.]+:\d+", "A:P", text))
        for cause in WRONG_CAUSES:
            if re.search(cause, output):
                problems.append("names another cause: " + cause.decode())
        if outcome.status == 1 and fatal is not None and not MEMORY.search(outcome.message):
            if not any(p.startswith("names another cause") for p in problems):
                problems.append("fatal line does not name the memory failure")

        expected = self.expected_rows
        if outcome.status == 0 and not hung:
            if not complete_stdout(len(FEED_DOMAINS)).fullmatch(outcome.stdout):
                problems.append("standard output is not that of a complete run")
            if rows != expected:
                problems.append("table is not the seed rows and the feed")
        else:
            states = [[(SENTINEL, b"torture", None)]] + [expected[:k] for k in range(len(expected) + 1)]
            states.append(expected[1:2])  # the first seed insert failed, the second went through
            if rows not in states:
                problems.append("table in no state of the run's statements")
        outcome.table = describe_table(rows, expected)
        if not problems:
            outcome.kind = "complete" if outcome.status == 0 else "fatal"

    def reference(self, worker: Worker, trace_to: str = None) -> int:
        """A run with no failure: it must complete and leave the seed rows and
        the feed; that table is the expected one. Gives the number of
        allocations the run made."""
        self.expected_rows = None
        worker.table_then_reset()
        outcome = self.run(worker, "nth", 0, trace_to)
        if outcome.status != 0 or len(outcome.rows) != 2 + len(FEED_DOMAINS) or outcome.count is None:
            raise RuntimeError(f"the reference run failed: {outcome.status} {outcome.stderr!r} {outcome.rows!r}")
        self.expected_rows = outcome.rows
        self.classify(outcome, worker, outcome.rows, False)
        if outcome.kind != "complete":
            raise RuntimeError(f"the reference run is not complete: {outcome.problems}")
        return outcome.count


def describe_table(rows: list, expected: list) -> str:
    if rows == [(SENTINEL, b"torture", None)]:
        return "untouched"
    if expected and rows == expected:
        return "seeds+feed"
    if expected and rows == expected[:len(rows)]:
        return f"first {len(rows)} of {len(expected)}"
    return f"{len(rows)} rows: " + ", ".join((r[0] or b"NULL").decode(errors="replace") for r in rows[:8])


# --- Sweeps.

class Servers:
    """The MariaDB servers the variants need: the CTest fixtures' when
    DBUPDATE_TEST_SERVERS_DIR holds them, else throwaway servers of its own
    in a scratch directory, stopped and removed on exit."""

    def __init__(self, variants):
        self.variants = variants
        self.scratch = None
        self.started = []

    def __enter__(self):
        servers = os.environ.get("DBUPDATE_TEST_SERVERS_DIR")
        # Each server once, whichever variants share it.
        needed = {v.server: v.tls for v in self.variants}
        if servers and all(os.path.exists(os.path.join(servers, s, "info.json")) for s in needed):
            return self
        self.scratch = tempfile.mkdtemp(prefix="dbupdate-torture-servers-")
        try:
            for name, tls in needed.items():
                server = mariadb.ThrowawayServer(self.scratch, name=name,
                                                 script=TLS_SERVER_SCRIPT if tls else mariadb.SERVER_SCRIPT)
                server.__enter__()
                self.started.append(server)
        except BaseException:
            self.__exit__()
            raise
        # Left pointing at the scratch directory while the servers run.
        os.environ["DBUPDATE_TEST_SERVERS_DIR"] = self.scratch
        return self

    def __exit__(self, *exc):
        for server in reversed(self.started):
            server.__exit__()
        self.started = []
        if self.scratch is not None:
            shutil.rmtree(self.scratch, ignore_errors=True)
            self.scratch = None


def use_server(variant: Variant):
    """Points harness.mariadb at the variant's server (one variant at a time)."""
    os.environ["DBUPDATE_TEST_MARIADB"] = variant.server


class Workers:
    """The variant's workers, each lent to one run at a time."""

    def __init__(self, sweep: Sweep, variant: Variant, jobs: int):
        self.sweep = sweep
        self.all = [Worker(variant, i) for i in range(jobs)]
        self.idle = collections.deque(self.all)
        self.lock = threading.Lock()

    def run(self, mode: str, n: int) -> Outcome:
        with self.lock:
            worker = self.idle.popleft()
        try:
            return self.sweep.run(worker, mode, n)
        finally:
            with self.lock:
                self.idle.append(worker)

    def drop(self):
        for worker in self.all:
            worker.drop()


def sweep_variant(sweep: Sweep, variant: Variant, plan, jobs: int, log=None):
    """Runs every (mode, n) that `plan(count, sites, variant)` gives for this variant
    (`sites`: the reference run's allocation map), with `jobs` runs at a
    time, each worker on a database of its own. Gives the reference run's
    allocation count and the outcomes in plan order."""
    use_server(variant)
    workers = Workers(sweep, variant, jobs)
    scratch = tempfile.mkdtemp(prefix="dbupdate-torture-map-")
    try:
        trace = os.path.join(scratch, "trace")
        count = sweep.reference(workers.all[0], trace)
        runs = plan(count, allocation_map(trace, sweep.binary, sweep.symbolizer), variant)
        if log:
            log(f"{variant.name}: {count} allocations in a complete run, {len(runs)} runs to make")
        if sweep.plan_only:
            return count, []
        outcomes = []
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            for i, outcome in enumerate(pool.map(lambda run: workers.run(*run), runs), 1):
                outcomes.append(outcome)
                if log and (i % 500 == 0 or i == len(runs)):
                    log(f"{variant.name}: {i}/{len(runs)} runs, {time.monotonic() - started:.0f}s, "
                        f"{sum(o.kind == 'fault' for o in outcomes)} faults")
        return count, outcomes
    finally:
        workers.drop()
        shutil.rmtree(scratch, ignore_errors=True)


def full_plan(modes, stride: int = 1, offset: int = 1, margin: int = 10):
    """Every `stride`th N from `offset` to the count and `margin` past it,
    for each mode."""
    def plan(count, _sites, _variant):
        return [(mode, n) for mode in modes for n in range(offset, count + margin + 1, stride)]
    return plan


# --- The map of a run's allocations, for the sample.

class Objects:
    """The objects mapped into a traced process (its path.maps copy): which
    object an address lies in, at what offset, and the exported function
    there."""

    def __init__(self, maps_text: str):
        self.ranges = []   # (start, end, path, base)
        bases = {}
        for line in maps_text.splitlines():
            parts = line.split()
            if len(parts) < 6 or not parts[5].startswith("/"):
                continue
            start, end = (int(x, 16) for x in parts[0].split("-"))
            if int(parts[2], 16) == 0:
                bases[parts[5]] = min(start, bases.get(parts[5], start))
            self.ranges.append((start, end, parts[5]))
        self.ranges = [(a, b, path, bases.get(path, a)) for a, b, path in self.ranges]
        self.symbols = {}

    def place(self, address: int):
        for start, end, path, base in self.ranges:
            if start <= address < end:
                return path, address - base
        return None, None

    def exported(self, path: str, offset: int) -> str:
        if path not in self.symbols:
            out = subprocess.run(["nm", "-D", "--defined-only", path], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, check=False).stdout.decode(errors="replace")
            found = sorted((int(p[0], 16), p[2].split("@")[0]) for p in (line.split() for line in out.splitlines())
                           if len(p) == 3 and p[1] in "TtWi")
            self.symbols[path] = ([a for a, _ in found], [n for _, n in found])
        addresses, names = self.symbols[path]
        i = bisect.bisect_right(addresses, offset) - 1
        return names[i] if i >= 0 else "?"


def allocation_map(trace_path: str, binary: str, symbolizer: Symbolizer) -> dict:
    """N -> the call site of allocation N in a traced run: the innermost
    function of the job's own code on its stack and the library function it
    called ("dbupdate::feed::Transport::drive -> curl_multi_perform"), or
    "" when no frame of the job's code is on the stack."""
    with open(trace_path + ".maps", encoding="utf-8", errors="replace") as f:
        objects = Objects(f.read())
    binary = os.path.realpath(binary)
    stacks = {}
    with open(trace_path, encoding="ascii", errors="replace") as f:
        for line in f:
            parts = line.split()
            frames = [objects.place(int(x, 16)) for x in parts[1:]]
            frames = [fr for fr in frames if fr[0] and "libdbupdate_failalloc" not in fr[0]]
            stacks[int(parts[0])] = frames
    real = {}
    for frames in stacks.values():
        for path, _ in frames:
            if path not in real:
                real[path] = os.path.realpath(path) == binary
    symbolizer.prefetch(offset for frames in stacks.values() for path, offset in frames if real[path])
    sites = {}
    for n, frames in stacks.items():
        is_job = [real[path] for path, _ in frames]
        names = [symbolizer.where("", offset) if mine else "" for (_, offset), mine in zip(frames, is_job)]
        inner = call_site(is_job, names)
        if inner is None:
            sites[n] = ""
            continue
        function = names[inner].split(" <- ")[-1].split(" at ")[0]
        called = ""
        if inner > 0:
            # The library called, and the next library that one called
            # (curl_multi_perform -> SSL_do_handshake), the C library aside.
            called = " -> " + objects.exported(*frames[inner - 1])
            library = frames[inner - 1][0]
            for path, offset in reversed(frames[:inner - 1]):
                if path != library and "/libc.so" not in path and not real[path]:
                    called += " -> " + objects.exported(path, offset)
                    break
        sites[n] = function + called
    return sites


def site_segments(sites: dict, gap: int = 64) -> list:
    """The Ns of each call site, cut where the site's allocations stand more
    than `gap` apart: (site, [N...]) in the order of their first N."""
    by_site = collections.defaultdict(list)
    for n in sorted(sites):
        by_site[sites[n]].append(n)
    segments = []
    for site, numbers in by_site.items():
        current = [numbers[0]]
        for n in numbers[1:]:
            if n - current[-1] > gap:
                segments.append((site, current))
                current = []
            current.append(n)
        segments.append((site, current))
    return sorted(segments, key=lambda segment: segment[1][0])


def map_plan(edge: int, stride: int, from_stride: int, whole: int = 0):
    """The bounded sample, from the run's allocation map: for "nth", every N
    of a call site's stretch of at most max(`whole`, 2×`edge`) allocations,
    the first and last `edge` of a longer one and every `stride`th between;
    for "from",
    the first and last of each stretch and every `from_stride`th N. Only
    the call sites the variant samples (Variant.sampled_sites) have their
    edges taken; start-up (before main) only every `stride`th N: that code
    is not the job's."""
    def plan(count, sites, variant):
        nth, from_ = set(range(1, count + 1, stride)), set(range(1, count + 1, from_stride))
        keys = {n: " -> ".join(site.split(" -> ")[:variant.site_depth]) for n, site in sites.items()}
        for site, numbers in site_segments(keys):
            if not re.search(variant.sampled_sites, site):
                continue
            if len(numbers) <= max(whole, 2 * edge):
                nth.update(numbers)
            else:
                nth.update(numbers[:edge] + numbers[-edge:] + numbers[edge:-edge:stride])
            from_.update((numbers[0], numbers[-1]))
        nth.update(range(count + 1, count + 6))
        return [("nth", n) for n in sorted(nth)] + [("from", n) for n in sorted(from_)]
    return plan


def load_known(path: str) -> list:
    """The known faults listed in `path`: lines "problem || where || reason",
    where `problem` is a regular expression every one of a fault's problems
    must match (so that a new problem at the same place still fails) and
    `where` one that the failed allocation's place (its signature and the
    source of ours it points into) must match; # starts a comment."""
    known = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            problem, where, reason = (part.strip() for part in line.split("||"))
            known.append((re.compile(problem), re.compile(where), reason))
    return known


def mark_known(outcomes, known: list):
    for o in outcomes:
        if o.kind != "fault" or o.apart or o.failed is None:
            continue
        place = o.failed.signature() + " " + o.failed.our_source()
        for problem, where, reason in known:
            if all(problem.search(p) for p in o.problems) and where.search(place):
                o.known = reason
                break


def tally(outcomes) -> dict:
    """Outcomes by mode and kind; faults in start-up code and listed known
    faults counted apart."""
    figures = {}
    for o in outcomes:
        entry = figures.setdefault(o.mode, {"runs": 0, "complete": 0, "fatal": 0, "fault": 0,
                                            "fault in start-up code": 0, "known fault": 0})
        entry["runs"] += 1
        entry["fault in start-up code" if o.apart else "known fault" if o.known else o.kind] += 1
    return figures


def fault_groups(outcomes):
    """Faults grouped by what went wrong and where the allocation failed."""
    groups = collections.OrderedDict()
    for o in outcomes:
        if o.kind != "fault":
            continue
        problems = sorted({re.sub(r"\d+s\)", "s)", p) for p in o.problems})
        key = (o.variant, o.mode, " | ".join(problems), o.failed.signature() if o.failed else "no failed allocation",
               o.known)
        groups.setdefault(key, []).append(o)
    return groups


def _ranges(numbers) -> str:
    numbers = sorted(numbers)
    parts, start, prev = [], None, None
    for n in numbers:
        if start is None:
            start = prev = n
        elif n == prev + 1:
            prev = n
        else:
            parts.append(f"{start}" if start == prev else f"{start}-{prev}")
            start = prev = n
    if start is not None:
        parts.append(f"{start}" if start == prev else f"{start}-{prev}")
    return ", ".join(parts[:40]) + (f", … ({len(parts) - 40} more)" if len(parts) > 40 else "")


def findings_markdown(title: str, counts: dict, outcomes, commit: str = "") -> str:
    out = [f"## {title}", ""]
    if commit:
        out += [f"Code: {commit}", ""]
    for variant, count in counts.items():
        out.append(f"- {variant}: {count} allocations in one complete run")
    out.append("")
    by_variant = collections.defaultdict(list)
    for o in outcomes:
        by_variant[o.variant].append(o)
    out += ["| variant | mode | runs | complete | fatal | fault | fault in start-up code | known fault |",
            "|---|---|---|---|---|---|---|---|"]
    for variant, items in by_variant.items():
        for mode, f in tally(items).items():
            out.append(f"| {variant} | {mode} | {f['runs']} | {f['complete']} | {f['fatal']} | {f['fault']} | "
                       f"{f['fault in start-up code']} | {f['known fault']} |")
    out.append("")
    messages = collections.Counter((o.mode, o.message.decode(errors="replace")) for o in outcomes if o.kind == "fatal")
    if messages:
        out += ["Fatal lines of the clean stops (mode, count, message):", ""]
        for (mode, message), number in messages.most_common():
            out.append(f"- {mode} ×{number}: `{message}`")
        out.append("")
    for (variant, mode, problems, signature, _), items in fault_groups(outcomes).items():
        first = items[0]
        apart = " (start-up code the job does not own)" if first.apart else ""
        if first.known:
            apart = f" (known: {first.known})"
        out += [f"### {variant}, {mode}: {problems}{apart}", "",
                f"- runs: {len(items)}; N: {_ranges(o.n for o in items)}",
                f"- where: {signature}"]
        if first.failed and first.failed.our_source():
            out.append(f"- our source: {first.failed.our_source()}")
        out += [f"- example N={first.n}: exit {first.status}, {first.seconds:.1f}s, table {first.table}", "",
                "stdout (end):", "```", first.stdout[-600:].decode(errors="replace").replace("\x1b", "\\e"), "```",
                "stderr (end):", "```", first.stderr[-900:].decode(errors="replace"), "```"]
        if first.failed:
            out += ["failed allocation:", "```", first.failed.text(), "```"]
        if first.stacks:
            out += ["threads of the hung process:", "```", first.stacks[:6000], "```"]
        out.append("")
    return "\n".join(out) + "\n"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--allocator", required=True)
    parser.add_argument("--variants", default="plain,tls,ed25519")
    parser.add_argument("--modes", default="nth,from")
    parser.add_argument("--stride", type=int, default=1, help="every Kth N only")
    parser.add_argument("--sample", action="store_true",
                        help="the bounded sample (see map_plan): both modes, every --stride-th N and "
                             "the edges of each call site's stretch of allocations")
    parser.add_argument("--edge", type=int, default=12, help="with --sample: see map_plan")
    parser.add_argument("--from-stride", type=int, default=500, help="with --sample: see map_plan")
    parser.add_argument("--whole", type=int, default=0, help="with --sample: see map_plan")
    parser.add_argument("--known", help="the list of known faults (see load_known): shown, counted apart")
    parser.add_argument("--plan-only", action="store_true", help="say how many runs the plan makes, make none")
    parser.add_argument("--only-if", metavar="VARIABLE",
                        help="skip (exit status 77) unless this environment variable is 1")
    parser.add_argument("--offset", type=int, default=1, help="the first N")
    parser.add_argument("--jobs", type=int, default=max(2, len(os.sched_getaffinity(0))))
    parser.add_argument("--run-seconds", type=int, default=RUN_SECONDS)
    parser.add_argument("--json", help="write every outcome's summary here")
    parser.add_argument("--findings", help="write the figures and the faults as Markdown here")
    parser.add_argument("--title", default="Allocation-failure sweep")
    args = parser.parse_args(argv)
    if args.only_if and os.environ.get(args.only_if) != "1":
        print(f"skipped: set {args.only_if}=1 to run it", file=sys.stderr)
        return 77
    variants = [VARIANTS[name] for name in args.variants.split(",")]
    modes = args.modes.split(",")
    log = lambda text: print(text, file=sys.stderr, flush=True)  # noqa: E731
    try:
        stray = StrayListener()
    except OSError as e:
        log(f"port 1080 is taken ({e}); proxy credentials sent there go unseen")
        stray = None
    counts, outcomes = {}, []
    with Servers(variants), feed.Service(feed.domain_plan(FEED_DOMAINS)) as service:
        sweep = Sweep(args.binary, args.allocator, service, Symbolizer(args.binary), stray, args.run_seconds)
        sweep.plan_only = args.plan_only
        for variant in variants:
            plan = (map_plan(args.edge, args.stride, args.from_stride, args.whole) if args.sample
                    else full_plan(modes, args.stride, args.offset))
            count, found = sweep_variant(sweep, variant, plan, args.jobs, log)
            counts[variant.name] = count
            outcomes += found
    if args.known:
        mark_known(outcomes, load_known(args.known))
    commit = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %s"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, check=False).stdout.decode().strip()
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"counts": counts, "outcomes": [o.summary() for o in outcomes]}, f, indent=1)
    report = findings_markdown(args.title, counts, outcomes, commit)
    if args.findings:
        with open(args.findings, "w", encoding="utf-8") as f:
            f.write(report)
    for variant in variants:
        for mode, f in tally([o for o in outcomes if o.variant == variant.name]).items():
            log(f"{variant.name} {mode}: {f}")
    faults = [o for o in outcomes if o.kind == "fault"]
    if faults:
        # Every fault is shown. Those in start-up code the job does not own
        # (the loader, a library's initialiser before main) and those on the
        # list of known faults are listed apart and do not fail the run.
        log("\n" + report)
    return 0 if all(o.apart or o.known for o in faults) else 1


if __name__ == "__main__":
    sys.exit(main())
