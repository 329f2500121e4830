# SPDX-License-Identifier: Apache-2.0
"""The MySQL and MariaDB servers of Debian's unstable suite, each in a
chroot of its own, never installed on the host.

    root = chroots.make("mysql")          # cached under /var/tmp/dbupdate-interop
    server = chroots.Server("mysql", root, ["127.0.0.1", "127.0.0.2"], 3306)
    server.initialize(); server.start(["--ssl-ca=..."])
    server.sql("SELECT VERSION()")        # as root over the server's socket
    server.stop(); server.remove()

A chroot is made once with mmdebstrap from the mirror the host's own apt
sources name and kept; remove its directory to take the suite's newer
packages. The servers' data, sockets and logs live in a scratch directory
inside the chroot, made by initialize() and removed by remove().
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import signal
import subprocess
import time

from cluster import servers
from cluster.servers import wait_until

CACHE = "/var/tmp/dbupdate-interop"
SUITE = "sid"
# The suite's package of each server (apt-cache policy in an apt chroot of
# the suite: mysql-server 9.7.4-2, mariadb-server 1:11.8.9+ds-4). The two
# conflict, so each gets its own chroot.
PACKAGES = {"mysql": "mysql-server", "mariadb": "mariadb-server"}
DEBIAN_MIRROR = "http://deb.debian.org/debian"
COMPLETE = ".dbupdate-interop-complete"
STATE_PREFIX = "dbupdate-interop-"  # then the check's pid: a server's directory in its chroot


def host_mirror(sources_dir: str = "/etc/apt/sources.list.d", fallback: str = DEBIAN_MIRROR) -> str:
    """The Debian archive the host's apt sources name (deb822 .sources
    files or one-line .list files): the URI of the first entry whose suite
    is the host's main suite (not -security or -updates)."""
    for path in sorted(glob.glob(os.path.join(sources_dir, "*.sources"))):
        with open(path, encoding="utf-8") as f:
            stanzas = re.split(r"\n\s*\n", f.read())
        for stanza in stanzas:
            fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.MULTILINE))
            suites = fields.get("Suites", "").split()
            if fields.get("Types", "deb").split()[0] == "deb" and any("-" not in s for s in suites) \
                    and "debian-archive-keyring" in fields.get("Signed-By", "debian-archive-keyring"):
                return fields["URIs"].split()[0]
    for path in sorted(glob.glob(os.path.join(sources_dir, "*.list"))):
        with open(path, encoding="utf-8") as f:
            for line in f:
                words = [w for w in line.split() if not w.startswith("[")]
                if len(words) >= 3 and words[0] == "deb" and "-" not in words[2] \
                        and "/debian" in words[1]:
                    return words[1]
    return fallback


def _root_owned(path: str) -> bool:
    """Whether only root can change `path`: the servers run from it as root."""
    info = os.lstat(path)
    return info.st_uid == 0 and not info.st_mode & 0o022 and not os.path.islink(path)


def make(name: str, cache: str = CACHE) -> str:
    """The chroot of server `name` (a key of PACKAGES), made when the cache
    does not hold a complete one yet; its path."""
    os.makedirs(cache, mode=0o755, exist_ok=True)
    if not _root_owned(cache):
        raise RuntimeError(f"{cache} is not root's alone (owned by another user or writable by others)")
    root = os.path.join(cache, name)
    if os.path.exists(os.path.join(root, COMPLETE)):
        if not _root_owned(root):
            raise RuntimeError(f"{root} is not root's alone (owned by another user or writable by others)")
        remove_stale(os.path.join(root, "var", "lib"), inside="/var/lib")
        return root
    partial = root + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    shutil.rmtree(root, ignore_errors=True)
    # The suite's Release file may have outlived its Valid-Until date on the
    # mirror; the packages are still checked against its signed hashes.
    made = subprocess.run(["mmdebstrap", "--variant=apt", "--quiet",
                           "--aptopt=Acquire::Check-Valid-Until \"false\"",
                           f"--include={PACKAGES[name]}", SUITE, partial, host_mirror()],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    if made.returncode != 0:
        shutil.rmtree(partial, ignore_errors=True)
        raise RuntimeError(f"mmdebstrap {SUITE} for {PACKAGES[name]} failed ({made.returncode}):\n"
                           + made.stdout.decode(errors="replace")[-3000:])
    # mmdebstrap leaves /etc/hosts out; the servers' set-up looks localhost up.
    with open(os.path.join(partial, "etc", "hosts"), "w", encoding="ascii") as f:
        f.write("127.0.0.1\tlocalhost\n::1\tlocalhost\n")
    with open(os.path.join(partial, COMPLETE), "w", encoding="ascii"):
        pass
    os.rename(partial, root)
    return root


def _stop_processes_naming(text: str, patience: float = 10):
    """Stops every process with an argument that holds `text` (a directory
    named after a check's pid: nothing else names it): SIGTERM, so that a
    server takes its own children along (nginx its workers), then SIGKILL
    after `patience` seconds."""
    pids = []
    for proc in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(proc, "rb") as f:
                arguments = f.read().split(b"\0")
        except OSError:
            continue
        if any(text.encode() in argument for argument in arguments):
            pids.append(int(proc.split("/")[2]))
    for number in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, number)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + patience
        while number == signal.SIGTERM and time.monotonic() < deadline \
                and any(os.path.exists(f"/proc/{pid}") for pid in pids):
            time.sleep(0.2)


def remove_stale(directory: str, inside: str = None):
    """Stops what earlier checks that did not end (killed on a time limit)
    left running, and removes their directories: each is named STATE_PREFIX
    and its check's pid, then anything, in `directory` (a chroot's /var/lib,
    whose servers name it as `inside`, or the scratch directory's parent)."""
    for path in glob.glob(os.path.join(directory, f"{STATE_PREFIX}*")):
        pid = os.path.basename(path)[len(STATE_PREFIX):].split("-")[0]
        if not pid.isdigit() or os.path.exists(f"/proc/{pid}"):
            continue
        named = os.path.join(inside, os.path.basename(path)) if inside else path
        _stop_processes_naming(named + "/")
        shutil.rmtree(path, ignore_errors=True)


def package_version(root: str, package: str) -> str:
    shown = subprocess.run(["chroot", root, "dpkg-query", "-W", "-f=${Version}", package],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    return shown.stdout.decode().strip() or "?"


class Server(servers.Server):
    """One server of `flavour` ("mysql" or "mariadb") run from the chroot
    `root` as its mysql account, listening on `hosts` at `port`; started,
    queried and stopped as the cluster checks' servers are."""

    DAEMON = {"mysql": "/usr/sbin/mysqld", "mariadb": "/usr/sbin/mariadbd"}
    CLIENT = {"mysql": "/usr/bin/mysql", "mariadb": "/usr/bin/mariadb"}

    def __init__(self, flavour: str, root: str, hosts: list, port: int):
        super().__init__(flavour, root, hosts[0], port=port)
        self.flavour = flavour
        self.root = root
        self.hosts = list(hosts)
        # Paths inside the chroot; self.path(...) gives the host's.
        self.directory = f"/var/lib/{STATE_PREFIX}{os.getpid()}"
        self.data = f"{self.directory}/data"
        self.socket = f"{self.directory}/server.sock"
        self.log = self.path(f"{self.directory}/error.log")

    def path(self, inside: str) -> str:
        """The host's path of the chroot's `inside`."""
        return os.path.join(self.root, inside.lstrip("/"))

    def _chroot(self, *args) -> list:
        return ["chroot", self.root, *args]

    def initialize(self):
        """A fresh data directory, root without a password (over the socket
        only: the servers listen on loopback addresses of a private network
        namespace)."""
        os.makedirs(self.path(self.directory), mode=0o755)
        subprocess.run(self._chroot("chown", "mysql:mysql", self.directory), check=True)
        if self.flavour == "mysql":
            command = self._chroot(self.DAEMON["mysql"], "--no-defaults", "--initialize-insecure",
                                   f"--datadir={self.data}", "--user=mysql")
        else:
            command = self._chroot("/usr/bin/mariadb-install-db", "--no-defaults", f"--datadir={self.data}",
                                   "--skip-test-db", "--auth-root-authentication-method=normal",
                                   "--skip-name-resolve", "--user=mysql")
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              check=False)
        if done.returncode != 0:
            raise RuntimeError(f"{self.flavour}: initialising the data directory failed ({done.returncode}):\n"
                               + done.stdout.decode(errors="replace")[-3000:])

    def start(self, extra=(), wait: float = 120):
        args = [self.DAEMON[self.flavour], "--no-defaults", f"--datadir={self.data}", f"--socket={self.socket}",
                f"--log-error={self.directory}/error.log", f"--pid-file={self.directory}/server.pid",
                f"--bind-address={','.join(self.hosts)}", f"--port={self.port}", "--skip-name-resolve",
                "--innodb-buffer-pool-size=64M", "--user=mysql", *extra]
        if self.flavour == "mysql":
            args.append("--mysqlx=OFF")
        # chroot execs the server: the process is the server's own.
        self.process = subprocess.Popen(self._chroot(*args), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        wait_until(self._answers, wait, f"{self.flavour} to start (see {self.log})")

    def client(self) -> list:
        return self._chroot(self.CLIENT[self.flavour], "--no-defaults", f"--socket={self.socket}", "-uroot")

    def restart(self, extra=()):
        self.stop()
        self.start(extra)

    def remove(self):
        self.stop()
        shutil.rmtree(self.path(self.directory), ignore_errors=True)
