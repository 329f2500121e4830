# SPDX-License-Identifier: Apache-2.0
""".env files that would make the loader block or read, hold or expand
without end, run against the real binary: each is the load failure, fast,
in little memory, and before anything reaches the database server."""

import os
import shutil
import tempfile
import unittest

from harness.job import FATAL_STAMP, base_environment, run_job_measured
from harness.silent_server import SilentServer

MIB = 1 << 20


def fifo(path):
    os.mkfifo(path)  # no writer ever comes


def symlink_to(target):
    return lambda path: os.symlink(target, path)


def directory(path):
    os.mkdir(path)


def sparse(size):
    def make(path):
        with open(path, "wb") as f:
            f.truncate(size)
    return make


def text(content):
    def make(path):
        with open(path, "w", encoding="ascii") as f:
            f.write(content)
    return make


def doubling_chain():
    # Each line twice the one before: 2^40 bytes at the end if expanded.
    lines = ["A0=" + "x" * 64]
    lines += [f"A{i}=$A{i - 1}$A{i - 1}" for i in range(1, 40)]
    return "\n".join(lines) + "\n"


def wide_copies():
    # 1,000 values of about 1 MB each, in a 61 KB file.
    return "A=" + "x" * 60_000 + "\nB=" + "$A" * 17 + "\n" + "".join(f"C{i}=$B\n" for i in range(1000))


def many_small_settings():
    lines, size, i = [], 0, 0
    while True:
        line = f"S{i}=v\n"
        if size + len(line) > MIB:
            break
        lines.append(line)
        size += len(line)
        i += 1
    return "".join(lines)


class HostileDotenv(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The peak of a run that stops right after loading a one-line file:
        # the bounds below are what a hostile file may add to it (a
        # sanitizer build starts higher).
        workdir = tempfile.mkdtemp(prefix="dbupdate-e2e-")
        try:
            text("A=1\n")(os.path.join(workdir, ".env"))
            cls.baseline_kb = run_measured(workdir, closed_port_environment())[4]
        finally:
            shutil.rmtree(workdir, True)

    def setUp(self):
        self.server = SilentServer()
        self.addCleanup(self.server.close)

    def test_each_hostile_file_is_the_load_failure_fast_and_small(self):
        cases = {
            "FIFO without a writer": fifo,
            "symlink to /dev/zero": symlink_to("/dev/zero"),
            "symlink to /dev/urandom": symlink_to("/dev/urandom"),
            "directory": directory,
            "sparse 1 GiB file": sparse(1 << 30),
            "one byte over 1 MiB": text("#" * MIB + "\n"),
            "first line of 65,536 bytes": text("A=" + "x" * 65_534 + "\nB=1\n"),
            "line of 1,000,000 bytes": text("A=" + "x" * 1_000_000),
            "doubling chain of references": text(doubling_chain()),
            "wide copies of one large value": text(wide_copies()),
        }
        for name, make in cases.items():
            with self.subTest(name):
                workdir = tempfile.mkdtemp(prefix="dbupdate-e2e-")
                self.addCleanup(shutil.rmtree, workdir, True)
                make(os.path.join(workdir, ".env"))
                env = dict(PATH="/usr/bin:/bin", TZ="", **self.server.settings())
                status, stdout, stderr, seconds, peak_kb = run_measured(workdir, env)
                self.assertEqual(status, 1, stderr)
                self.assertEqual(stdout, b"\x1b[2J")
                self.assertRegex(stderr, b"^" + FATAL_STAMP + rb"Error loading \.env file\n$")
                self.assertLess(seconds, 10)
                self.assertLess(peak_kb - self.baseline_kb, 32 * 1024)
                self.assertEqual(self.server.connections, 0, "nothing may reach the database server")

    def test_the_largest_file_loads_fast_and_small(self):
        # 1 MiB of short settings (the largest file read: 116,000 of them),
        # then the run stops at the closed port of the database server.
        workdir = tempfile.mkdtemp(prefix="dbupdate-e2e-")
        self.addCleanup(shutil.rmtree, workdir, True)
        text(many_small_settings())(os.path.join(workdir, ".env"))
        status, _, stderr, seconds, peak_kb = run_measured(workdir, closed_port_environment())
        self.assertEqual(status, 1, stderr)
        self.assertRegex(stderr, b"connection refused")
        self.assertLess(seconds, 10)
        self.assertLess(peak_kb - self.baseline_kb, 64 * 1024)


def closed_port_environment():
    """Settings whose database port is closed: the run stops at the connect."""
    return base_environment(DB_USER="u", DB_PASS="p", DB_HOST="127.0.0.1", DB_PORT="1", DATABASE="d")


def run_measured(workdir, env, timeout=60):
    """Runs the job under /usr/bin/time, which reports the job's own peak
    resident size; returns (status, stdout, stderr, seconds, peak kB)."""
    result, peak_kb = run_job_measured(None, env=env, workdir=workdir, timeout=timeout)
    return result.status, result.stdout, result.stderr, result.seconds, peak_kb


if __name__ == "__main__":
    unittest.main()
