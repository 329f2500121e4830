# SPDX-License-Identifier: Apache-2.0
"""Making the runs: the variants and their databases, one run of the binary
with the failing allocator, the reference run, the servers, and a
variant's runs in parallel."""

from __future__ import annotations

import base64
import collections
import concurrent.futures
import os
import secrets
import shutil
import signal
import socketserver
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

from classify import FEED_DOMAINS, SENTINEL, Outcome, classify
from harness import feed, job, mariadb
from place import Symbolizer, read_failed_allocation
from sample import allocation_map


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TLS_SERVER_SCRIPT = os.path.join(ROOT, "tests", "fixtures", "mariadb_tls_server.py")
RUN_SECONDS = 20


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
                classify(outcome, rows, self.expected_rows, hung, self.run_seconds)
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
        classify(outcome, outcome.rows, self.expected_rows, False, self.run_seconds)
        if outcome.kind != "complete":
            raise RuntimeError(f"the reference run is not complete: {outcome.problems}")
        return outcome.count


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
