# SPDX-License-Identifier: Apache-2.0
"""MariaDB servers that keep their data across restarts, for the cluster
checks: a Galera node or a replication primary or replica, each on a loopback
address of its own, started, frozen, killed and started again on the same
data directory.

    node = Server("node1", scratch, "127.0.0.11", options=[...])
    node.initialize(); node.start()
    node.sql("SELECT 1")          # as root over the node's Unix socket
    node.signal(signal.SIGSTOP)   # the process stays, its sockets go silent
    node.kill(); node.start()     # crash and restart on the same data

Every process is started in a session of its own and stopped by its pid, so
nothing else on the machine is touched.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import time

MARIADBD = "/usr/sbin/mariadbd"
INSTALL_DB = "/usr/bin/mariadb-install-db"
CLIENT = "/usr/bin/mariadb"
GALERA_PROVIDER = "/usr/lib/galera/libgalera_smm.so"
# The servers run as Debian's own account for them, not as root: the rsync
# daemon of a state transfer, started by the server, would otherwise switch
# to "nobody" and could not write the joiner's data directory.
SERVER_USER = "mysql"


def free_ports(host: str, count: int) -> list:
    """`count` distinct TCP ports that nothing listens on at `host` just
    now (all held open while they are chosen, so none comes twice)."""
    held = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            held.append(s)
            s.bind((host, 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def wait_until(condition, timeout: float, what: str, step: float = 0.2):
    """Calls `condition` until it gives a true value, which it returns;
    raises TimeoutError naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not within {timeout:.0f} s")
        time.sleep(step)


class SqlError(RuntimeError):
    pass


class Server:
    """One mariadbd on `host`:`port` with its data under directory/name."""

    def __init__(self, name: str, scratch: str, host: str, options=(), port: int = None):
        self.name = name
        self.host = host
        self.port = port or free_ports(host, 1)[0]
        self.directory = os.path.join(scratch, name)
        self.data = os.path.join(self.directory, "data")
        self.socket = os.path.join(self.directory, "mariadbd.sock")
        self.log = os.path.join(self.directory, "error.log")
        self.options = list(options)
        self.process = None

    def initialize(self):
        os.makedirs(os.path.join(self.directory, "tmp"), exist_ok=True)
        for path in (os.path.dirname(self.directory), self.directory):
            os.chmod(path, 0o755)
        for path in (self.directory, os.path.join(self.directory, "tmp")):
            shutil.chown(path, SERVER_USER, SERVER_USER)
        # Its own temporary directory, as for the server: in a shared /tmp,
        # bootstraps of other PID namespaces under the same pid would clash
        # over the names of their temporary tables.
        install = subprocess.run([INSTALL_DB, "--no-defaults", f"--datadir={self.data}", "--skip-test-db",
                                  f"--tmpdir={os.path.join(self.directory, 'tmp')}",
                                  "--auth-root-authentication-method=normal", "--skip-name-resolve",
                                  f"--user={SERVER_USER}"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 check=False)
        if install.returncode != 0:
            raise RuntimeError(f"{self.name}: mariadb-install-db failed ({install.returncode}):\n"
                               + install.stdout.decode(errors="replace")[-3000:])

    def start(self, extra=(), wait: float = 120):
        """Starts the server and waits until it takes SQL on its socket (a
        Galera node may still be joining: see Galera.wait_synced)."""
        args = [MARIADBD, "--no-defaults", f"--datadir={self.data}", f"--socket={self.socket}",
                f"--tmpdir={os.path.join(self.directory, 'tmp')}", f"--log-error={self.log}",
                f"--pid-file={os.path.join(self.directory, 'mariadbd.pid')}",
                f"--bind-address={self.host}", f"--port={self.port}", "--skip-name-resolve",
                "--innodb-buffer-pool-size=32M", "--innodb-log-file-size=16M",
                "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci",
                f"--user={SERVER_USER}", *self.options, *extra]
        with open(self.log, "ab") as out:
            shutil.chown(self.log, SERVER_USER, SERVER_USER)
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                            start_new_session=True)
        wait_until(self._answers, wait, f"{self.name} to start (see {self.log})")

    def _answers(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"{self.name} exited with {self.process.returncode}:\n{self.log_tail()}")
        try:
            self.sql("SHOW GLOBAL STATUS LIKE 'Uptime'", timeout=5)
            return True
        except (SqlError, subprocess.TimeoutExpired):
            return False

    def log_tail(self, size: int = 3000) -> str:
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()[-size:]
        except OSError:
            return ""

    @property
    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def client(self) -> list:
        """The command line of the client, logged in as root."""
        return [CLIENT, "--no-defaults", f"--socket={self.socket}", "-uroot"]

    def sql(self, statements: str, database: str = None, timeout: float = 60, column_names=False) -> list:
        """Runs `statements` as root; the rows of the last result, as lists of
        str fields (split at tabs: fetch free text as HEX()), the column
        names first when asked for."""
        args = [*self.client(), "--batch", "--raw", "--default-character-set=utf8mb4"]
        if not column_names:
            args.append("--skip-column-names")
        if database:
            args.append(f"--database={database}")
        proc = subprocess.run(args, input=statements.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, check=False)
        if proc.returncode != 0:
            raise SqlError(f"{self.name}: {proc.stderr.decode(errors='replace').strip()}")
        return [line.split("\t") for line in proc.stdout.decode().splitlines()]

    def value(self, statement: str, database: str = None) -> str:
        rows = self.sql(statement, database)
        return rows[0][-1] if rows else None

    def signal(self, number: int):
        os.kill(self.process.pid, number)

    def kill(self):
        """SIGKILL: the kernel closes the server's sockets at once, nothing
        is flushed."""
        if self.running:
            self.signal(signal.SIGKILL)
            self.process.wait(timeout=30)

    def stop(self, timeout: float = 60):
        """SIGTERM, a clean shutdown; SIGKILL when that takes longer than
        `timeout` (a frozen process is thawed first)."""
        if not self.running:
            return
        self.signal(signal.SIGCONT)
        self.signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
