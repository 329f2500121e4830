# SPDX-License-Identifier: Apache-2.0
"""Runs of the real binary whose standard output and standard error are the
journal, as the service manager hands them to a service: a stream socket
whose device and inode JOURNAL_STREAM names. What the job writes there is
read back as the journal's stream reader takes it: one record per line, and
a leading "<N>" (N from 0 to 7) taken off as the record's priority, 6 (info)
without one. When JOURNAL_STREAM names another inode, or nothing a
descriptor can have, the bytes are those of a pipe or a file."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import feed, mariadb
from harness.job import FATAL_STAMP, base_environment, binary, write_dotenv

STAMP = rb"\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}"
CLEAR = b"\x1b[2J"


def stream_id(sock) -> str:
    status = os.fstat(sock.fileno())
    return f"{status.st_dev}:{status.st_ino}"


def records(data: bytes):
    """The journal's records of a stream: (priority, text) per line."""
    assert data.endswith(b"\n"), data
    out = []
    for line in data[:-1].split(b"\n"):
        match = re.match(rb"<([0-7])>", line)
        out.append((int(match.group(1)), line[3:]) if match else (6, line))
    return out


class _Reader(threading.Thread):
    """Reads one descriptor to its end."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd, self.data = fd, bytearray()
        self.start()

    def run(self):
        while chunk := os.read(self.fd, 65536):
            self.data.extend(chunk)

    def result(self) -> bytes:
        self.join(120)
        return bytes(self.data)


def run_with_streams(dotenv, env, stdout, stderr, args=()):
    """Runs the job with `stdout` and `stderr` each "journal" (one stream
    socket for both when both are, as the service manager does it) or
    "pipe". `env` may map JOURNAL_STREAM, and `dotenv` may be, a function of
    the journal socket's "DEV:INODE"; `args` are the job's arguments. Gives
    (stdout, stderr, status), the journal's bytes as stdout when both are the
    journal."""
    theirs, readers = {}, {}
    journal_id = None
    for name, kind in (("stdout", stdout), ("stderr", stderr)):
        if kind == "journal" and "journal" in theirs:
            theirs[name] = theirs["journal"]
            continue
        if kind == "journal":
            near, far = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            journal_id = stream_id(far)
            read_end, write_end = near.detach(), far.detach()
            theirs["journal"] = write_end
        else:
            read_end, write_end = os.pipe()
        theirs[name] = write_end
        readers[name] = read_end
    env = dict(env)
    if "JOURNAL_STREAM" in env:
        env["JOURNAL_STREAM"] = env["JOURNAL_STREAM"](journal_id)
    if callable(dotenv):
        dotenv = dotenv(journal_id)
    workdir = tempfile.mkdtemp(prefix="dbupdate-journal-")
    try:
        if dotenv is not None:
            write_dotenv(workdir, dotenv)
        proc = subprocess.Popen([binary(), *args], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                stdout=theirs["stdout"], stderr=theirs["stderr"], start_new_session=True)
        for fd in {theirs["stdout"], theirs["stderr"]}:
            os.close(fd)
        reading = {name: _Reader(fd) for name, fd in readers.items()}
        status = proc.wait(timeout=120)
        out = {name: reader.result() for name, reader in reading.items()}
    finally:
        for fd in readers.values():
            os.close(fd)
        shutil.rmtree(workdir, ignore_errors=True)
    return out.get("stdout", b""), out.get("stderr"), status


def journal_env(value=lambda own: own, **extra):
    return base_environment(JOURNAL_STREAM=value, **extra)


FATAL_DOTENV = FATAL_STAMP + b"Error loading .env file\n"


class StartOnTheJournal(unittest.TestCase):
    """A missing .env: the clear-screen sequence and the fatal line only."""

    def test_the_journal_gets_no_clear_screen_and_the_fatal_line_at_priority_err(self):
        stdout, _, status = run_with_streams(None, journal_env(), "journal", "journal")
        self.assertEqual(status, 1)
        self.assertRegex(stdout, b"^<3>" + FATAL_DOTENV + b"$")
        self.assertEqual([priority for priority, _ in records(stdout)], [3])

    def test_each_stream_is_the_journal_on_its_own(self):
        stdout, stderr, _ = run_with_streams(None, journal_env(), "pipe", "journal")
        self.assertEqual(stdout, CLEAR)
        self.assertRegex(stderr, b"^<3>" + FATAL_DOTENV + b"$")
        stdout, stderr, _ = run_with_streams(None, journal_env(), "journal", "pipe")
        self.assertEqual(stdout, b"")
        self.assertRegex(stderr, b"^" + FATAL_DOTENV + b"$")

    def test_a_journal_stream_that_names_no_descriptor_leaves_the_bytes_as_they_are(self):
        def inode_plus(amount):
            def value(own):
                device, inode = own.split(":")
                return f"{device}:{int(inode) + amount}"
            return value

        cases = {"another inode": inode_plus(1), "past 64 bits, the same modulo 2^64": inode_plus(2 ** 64),
                 "empty": lambda own: "", "a colon": lambda own: ":", "a word": lambda own: "journal",
                 "no inode": lambda own: own.split(":")[0], "a trailing letter": lambda own: own + "x",
                 "a third number": lambda own: own + ":0", "a leading blank": lambda own: " " + own,
                 "a plus sign": lambda own: "+" + own, "a minus sign": lambda own: "-" + own}
        for name, value in cases.items():
            with self.subTest(name):
                stdout, _, status = run_with_streams(None, journal_env(value), "journal", "journal")
                self.assertRegex(stdout, b"^" + re.escape(CLEAR) + FATAL_DOTENV + b"$")
                self.assertEqual(status, 1)

    def test_a_journal_stream_from_the_dotenv_names_no_journal(self):
        # The connection target is refused at the open, after the load.
        dotenv = lambda own: f"JOURNAL_STREAM={own}\nDATABASE=a/b\n"
        stdout, _, status = run_with_streams(dotenv, base_environment(), "journal", "journal")
        self.assertEqual(status, 1)
        self.assertRegex(stdout, b"^" + re.escape(CLEAR) + FATAL_STAMP + b"invalid DSN: [^\n]*\n$")


def _packet(sequence, payload):
    return len(payload).to_bytes(3, "little") + bytes([sequence]) + payload


class _PluginSwitchServer(threading.Thread):
    """A MySQL server that answers the client's login by switching to an
    authentication plugin the client does not know; one connection at a
    time."""

    # A MariaDB 10.11 greeting (without TLS).
    GREETING = _packet(0, b"\x0a5.5.5-10.11.19-MariaDB\x00\x2a\x00\x00\x00Pd#f9Z{<\x00\xfe\xf7\x2d\x02\x00"
                          b"\xff\x81\x15\x00\x00\x00\x00\x00\x00\x1d\x00\x00\x00gqW?aG}T6;$N\x00"
                          b"mysql_native_password\x00")
    SWITCH = _packet(2, b"\xfeno_such_plugin\x00" + b"n" * 20 + b"\x00")

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.start()

    def run(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:  # closed
                return
            with connection:
                connection.sendall(self.GREETING)
                connection.recv(4096)  # the login
                connection.sendall(self.SWITCH)
                while connection.recv(4096):
                    pass

    def close(self):
        self.listener.close()


class ClientLogLineOnTheJournal(unittest.TestCase):
    def test_the_clients_own_line_is_a_warning_and_the_fatal_line_an_error(self):
        server = _PluginSwitchServer()
        self.addCleanup(server.close)
        settings = dict(DB_USER="u", DB_PASS="p", DB_HOST="127.0.0.1", DB_PORT=str(server.port), DATABASE="d")
        stdout, _, status = run_with_streams("", journal_env(**settings), "journal", "journal")
        self.assertEqual(status, 1)
        logged = records(stdout)
        self.assertEqual([priority for priority, _ in logged], [4, 3], stdout)
        self.assertRegex(logged[0][1], rb"^\[mysql\] " + FATAL_STAMP + rb"\S+:\d+: unknown auth plugin:no_such_plugin$")
        self.assertRegex(logged[1][1], b"^" + FATAL_STAMP + b"this authentication plugin is not supported$")


# Enough domains for several 200 ms ticks before the duplicate.
DOMAINS = [f"j{i}.phish.example" for i in range(400)]
FINAL = rb"%d / %d \[-*\] 100\.00%% \d+ p/s ([1-9]00ms|\d\.\ds|(\d+m)?\d+s)"
RUNNING = rb"\d+ / %d \[[->_]*\] \d+\.\d\d%% (\? p/s \?|\d+ p/s ETA -?\d+s)"


class RunOnTheJournal(unittest.TestCase):
    def setUp(self):
        self.db = mariadb.create_test_database("journal_e2e", unique_domain=True)
        self.addCleanup(self.db.drop)

    def run_job(self, domains, journal_stream):
        with feed.Service(feed.domain_plan(domains)) as service:
            env = dict(service.environment(**self.db.settings), JOURNAL_STREAM=journal_stream)
            stdout, _, status = run_with_streams("", env, "journal", "journal")
        return stdout, status

    def test_a_complete_run_is_one_record_per_message_and_the_final_progress_line(self):
        stdout, status = self.run_job(DOMAINS, lambda own: own)
        self.assertEqual(status, 0, stdout)
        self.assertNotIn(b"\x1b", stdout)
        self.assertNotIn(b"\r", stdout)
        logged = records(stdout)
        self.assertEqual({priority for priority, _ in logged}, {6}, stdout)
        texts = [text for _, text in logged]
        self.assertRegex(texts[0], b"^Script started at " + STAMP + b"$")
        # A run under 30 s writes its final progress line only, 100 wide.
        at = texts.index(b"Status code:  200") + 1
        self.assertRegex(texts[at], b"^" + FINAL % (len(DOMAINS), len(DOMAINS)) + b"$")
        self.assertEqual(len(texts[at]), 100)
        self.assertEqual(texts[at + 1], b"Total number of rows affected: %d" % len(DOMAINS))
        self.assertEqual(len(texts), 13)

    def test_a_fatal_stop_in_the_insert_loop_is_a_record_of_its_own(self):
        domains = DOMAINS + [DOMAINS[0]]
        fatal = FATAL_STAMP + rb"Error 1062 \(23000\): Duplicate entry 'j0\.phish\.example' for key '[^']*'"
        stdout, status = self.run_job(domains, lambda own: own)
        self.assertEqual(status, 1)
        logged = records(stdout)
        self.assertEqual(logged[-2][1], b"Status code:  200")
        self.assertEqual(logged[-1][0], 3)
        self.assertRegex(logged[-1][1], b"^" + fatal + b"$")

        # JOURNAL_STREAM naming another stream: the bytes of a pipe, the
        # fatal line joined to the last bare progress line.
        stdout, status = self.run_job(domains, lambda own: own + "0")
        self.assertEqual(status, 1)
        self.assertTrue(stdout.startswith(CLEAR + b"Script started at "), stdout)
        self.assertRegex(stdout, b"Status code:  200\n(" + RUNNING % len(domains) + b")+" + fatal + b"\n$")


if __name__ == "__main__":
    unittest.main()
