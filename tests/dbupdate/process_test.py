# SPDX-License-Identifier: Apache-2.0
"""What the process guards at its start, checked on the real binary against
the private MariaDB and the local feed service: a reader that stops early,
closed standard descriptors, running out of memory, and core dumps."""

import os
import pty
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import zlib

from harness import feed, mariadb
from harness.job import FATAL_STAMP, base_environment, binary, sanitized
from harness.silent_server import SilentServer

DOMAINS = [f"d{i}.example" for i in range(300)]


class WithDatabase(unittest.TestCase):
    def setUp(self):
        self.db = mariadb.create_test_database("process_e2e")
        self.addCleanup(self.db.drop)
        self.workdir = tempfile.mkdtemp(prefix="dbupdate-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        with open(os.path.join(self.workdir, ".env"), "w", encoding="utf-8"):
            pass

    def assertTableFull(self, domains):
        rows = mariadb.phish_rows(self.db.name)
        self.assertEqual(len(rows), 2 + len(domains))
        self.assertTrue(rows[0][2] and rows[1][2], "the two seed rows come first")
        self.assertEqual([row[1] for row in rows[2:]], [d.encode() for d in domains])


class EarlyStoppingReader(WithDatabase):
    def test_a_closed_stdout_pipe_does_not_end_the_run(self):
        # "dbupdate | head -1", "| grep -q 'Script started'", and a reader
        # that is gone before the first byte.
        readers = {
            "head -1": ["head", "-1"],
            "grep -q": ["grep", "-q", "Script started"],
            "gone at once": ["true"],
        }
        for name, reader in readers.items():
            with self.subTest(name), feed.Service(feed.domain_plan(DOMAINS)) as service:
                job = subprocess.Popen([binary()], cwd=self.workdir, env=service.environment(**self.db.settings),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       start_new_session=True)
                head = subprocess.Popen(reader, stdin=job.stdout, stdout=subprocess.DEVNULL)
                job.stdout.close()
                _, stderr = job.communicate(timeout=120)
                head.wait(timeout=10)
                self.assertEqual(job.returncode, 0, stderr[-500:])
                self.assertNotRegex(stderr, FATAL_STAMP)
                self.assertTableFull(DOMAINS)


class ClosedDescriptors(WithDatabase):
    def test_a_closed_standard_descriptor_never_carries_the_database_connection(self):
        # Without the guard, the .env file and then the MySQL socket would
        # take the free number, and console text would go onto the wire.
        domains = DOMAINS[:40]
        for fd in (0, 1, 2):
            with self.subTest(fd=fd), feed.Service(feed.domain_plan(domains)) as service:
                proc = subprocess.run([binary()], cwd=self.workdir, env=service.environment(**self.db.settings),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      preexec_fn=lambda fd=fd: os.close(fd), timeout=120)
                self.assertEqual(proc.returncode, 0, proc.stderr[-500:])
                if fd != 1:
                    self.assertRegex(proc.stdout, rb"Total number of rows affected: 40\n")
                if fd != 2:
                    self.assertNotRegex(proc.stderr, FATAL_STAMP)
                self.assertTableFull(domains)


def start_waiting(workdir, server, preexec, **extra):
    """Starts the job against `server`, where it waits for a greeting, and
    returns once it has connected."""
    env = base_environment(**server.settings(), **extra)
    proc = subprocess.Popen([binary()], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=preexec)
    if not server.wait_for_connection():
        proc.kill()
        proc.wait()
        raise AssertionError("the job never connected")
    return proc


class StartGuard(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="dbupdate-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        with open(os.path.join(self.workdir, ".env"), "w", encoding="utf-8"):
            pass
        self.server = SilentServer()
        self.addCleanup(self.server.close)

    def test_the_guard_runs_before_the_controlling_terminal_is_opened(self):
        # The controlling terminal is opened during static initialisation.
        # Started in a session of its own on a pseudo-terminal with 0, 1 and
        # 2 closed, the job must still hold /dev/null on all three and the
        # terminal above them.
        master, slave = pty.openpty()
        slave_name = os.ttyname(slave)
        os.close(slave)
        self.addCleanup(os.close, master)

        def preexec():
            os.setsid()
            os.close(os.open(slave_name, os.O_RDWR))  # becomes the controlling terminal
            for fd in (0, 1, 2):
                os.close(fd)

        proc = start_waiting(self.workdir, self.server, preexec)
        try:
            links = {fd: os.readlink(f"/proc/{proc.pid}/fd/{fd}") for fd in map(int, os.listdir(f"/proc/{proc.pid}/fd"))}
        finally:
            proc.kill()
            proc.wait()
        self.assertEqual([links.get(fd) for fd in (0, 1, 2)], ["/dev/null"] * 3, links)
        self.assertIn("/dev/tty", [target for fd, target in links.items() if fd > 2], links)

    def test_no_core_file_is_written(self):
        # The kernel writes "core" into the working directory here when a
        # process is dumpable; a dumpable control process shows that it does.
        with open("/proc/sys/kernel/core_pattern", encoding="ascii") as f:
            pattern = f.read().strip()
        if pattern.startswith("|") or "/" in pattern:
            self.skipTest(f"core files do not land in the working directory (core_pattern {pattern!r})")

        def unlimited_core():
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

        control = tempfile.mkdtemp(prefix="dbupdate-core-")
        self.addCleanup(shutil.rmtree, control, True)
        subprocess.run(["sh", "-c", "kill -QUIT $$"], cwd=control, preexec_fn=unlimited_core)
        if not os.listdir(control):
            self.skipTest("this machine writes no core file even for a dumpable process")

        proc = start_waiting(self.workdir, self.server, unlimited_core)
        proc.send_signal(signal.SIGQUIT)
        self.assertEqual(proc.wait(timeout=30), -signal.SIGQUIT)
        self.assertEqual(sorted(os.listdir(self.workdir)), [".env"])


def gzip_of(piece: bytes, count: int, head=b"", tail=b""):
    """A gzip stream that unpacks to `head`, `count` times `piece`, `tail`."""
    packer = zlib.compressobj(6, zlib.DEFLATED, 31)
    block = piece * ((1 << 20) // len(piece))
    blocks, rest = divmod(count, (1 << 20) // len(piece))
    parts = [packer.compress(head)] + [packer.compress(block) for _ in range(blocks)]
    parts += [packer.compress(piece * rest), packer.compress(tail), packer.flush()]
    return b"".join(parts)


class OutOfMemory(unittest.TestCase):
    def test_running_out_of_memory_ends_in_the_dated_line(self):
        if sanitized():
            self.skipTest("a sanitizer's shadow memory does not fit under the limit")
        # Under a 512 MiB address-space limit: a body that unpacks to 768 MiB
        # cannot be held, and a 240 MiB list of 80 million empty texts cannot
        # be decoded.
        feeds = {
            "body": gzip_of(b"0", 768 << 20),
            "domain list": gzip_of(b'"",', 80 << 20, head=b"[", tail=b'""]'),
        }
        limit = 512 << 20

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        workdir = tempfile.mkdtemp(prefix="dbupdate-e2e-")
        self.addCleanup(shutil.rmtree, workdir, True)
        with open(os.path.join(workdir, ".env"), "w", encoding="utf-8"):
            pass
        for name, body in feeds.items():
            plan = {"/v2/dbsize": [{"body": "1"}],
                    "/v2/all": [{"body": body, "headers": [["Content-Encoding", "gzip"]]}]}
            db = mariadb.create_test_database("process_oom")
            self.addCleanup(db.drop)
            with self.subTest(name), feed.Service(plan) as service:
                proc = subprocess.run([binary()], cwd=workdir, env=service.environment(**db.settings),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      preexec_fn=limited, timeout=120)
                self.assertEqual(proc.returncode, 1, proc.stderr[-500:])
                self.assertRegex(proc.stderr, FATAL_STAMP + rb"[^\n]*out of memory\n$")
                self.assertEqual(len(mariadb.phish_rows(db.name)), 2, "the seed rows stay")


if __name__ == "__main__":
    unittest.main()
