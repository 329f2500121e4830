# SPDX-License-Identifier: Apache-2.0
"""The progress line of a whole run of the real binary: bare lines back to
back when standard error is not a terminal, carriage-return lines padded to
the terminal's width with one final line feed when it is."""

import fcntl
import os
import re
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import tty
import unittest

from harness import feed, mariadb
from harness.job import binary, run_job

# Enough domains for the run to outlast several 200 ms ticks (each insert
# waits for the server and then 1 ms).
DOMAINS = [f"p{i}.phish.example" for i in range(800)]
TOTAL = len(DOMAINS)

RUNNING = re.compile(rb"(\d+) / %d \[[->_]*\] \d+\.\d\d%% (\? p/s \?|\d+ p/s ETA -?\d+s)" % TOTAL)
FINAL = re.compile(rb"%d / %d \[-*\] 100\.00%% \d+ p/s ([1-9]00ms|\d\.\ds|(\d+m)?\d+s)" % (TOTAL, TOTAL))


def _open_pty(columns):
    controller, terminal = os.openpty()
    tty.setraw(terminal)  # line feeds arrive as written, not as CR LF
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    return controller, terminal


def _run_in_terminal(env, workdir, columns, stderr_to_terminal):
    """Runs the job with a pseudo-terminal of `columns` columns as its
    controlling terminal and standard input. Standard error goes to the
    terminal or to a pipe. Gives (stdout, stderr, terminal output, status)."""
    controller, terminal = _open_pty(columns)
    try:
        proc = subprocess.Popen(
            [binary()], cwd=workdir, env=env, stdin=terminal, stdout=subprocess.PIPE,
            stderr=terminal if stderr_to_terminal else subprocess.PIPE,
            start_new_session=True,
            # The new session takes the terminal as its controlling terminal.
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    finally:
        os.close(terminal)
    streams = {controller: bytearray(), proc.stdout.fileno(): bytearray()}
    if proc.stderr is not None:
        streams[proc.stderr.fileno()] = bytearray()
    open_fds = set(streams)
    try:
        while open_fds:
            ready, _, _ = select.select(list(open_fds), [], [], 120)
            if not ready:
                raise TimeoutError("the job did not finish")
            for fd in ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:  # EIO: the last holder of the terminal is gone
                    chunk = b""
                if chunk:
                    streams[fd].extend(chunk)
                else:
                    open_fds.discard(fd)
        status = proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(controller)
    stdout = bytes(streams[proc.stdout.fileno()])
    stderr = bytes(streams[proc.stderr.fileno()]) if proc.stderr is not None else b""
    for pipe in (proc.stdout, proc.stderr):
        if pipe is not None:
            pipe.close()
    return stdout, stderr, bytes(streams[controller]), status


def _bare_lines(data, width):
    return [data[i:i + width] for i in range(0, len(data), width)]


class ProgressLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = mariadb.create_test_database("progress_e2e")
        cls.service = feed.Service({"/v2/dbsize": [{"body": str(TOTAL)}],
                                    "/v2/all": [{"body": feed.json_body(DOMAINS)}]})
        cls.service.__enter__()
        cls.env = cls.service.environment()
        cls.dotenv = "".join(f"{name}={value}\n" for name, value in cls.db.settings.items())

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)
        cls.db.drop()

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="dbupdate-progress-")
        with open(os.path.join(self.workdir, ".env"), "w", encoding="utf-8") as f:
            f.write(self.dotenv)

    def tearDown(self):
        shutil.rmtree(self.workdir, ignore_errors=True)

    def assert_lines(self, lines, width):
        self.assertGreaterEqual(len(lines), 3, lines)
        for line in lines:
            self.assertEqual(len(line), width, line)
        for line in lines[:-1]:
            self.assertRegex(line, RUNNING)
        self.assertRegex(lines[-1], FINAL)
        self.assertRegex(lines[0], rb"\? p/s \?$")

    def assert_completed(self, stdout, status):
        self.assertEqual(status, 0, stdout)
        self.assertIn(b"Total number of rows affected: %d\n" % TOTAL, stdout)

    def test_without_a_terminal_the_lines_are_bare_and_100_wide(self):
        # A new session, so no controlling terminal; standard input is not one either.
        result = run_job(None, env=self.env, workdir=self.workdir)
        self.assert_completed(result.stdout, result.status)
        self.assertNotIn(b"\r", result.stderr)
        self.assertNotIn(b"\n", result.stderr)
        self.assertEqual(len(result.stderr) % 100, 0, result.stderr)
        self.assert_lines(_bare_lines(result.stderr, 100), 100)

    def test_on_a_terminal_each_redraw_returns_the_carriage_and_pads_to_the_width(self):
        stdout, _, screen, status = _run_in_terminal(self.env, self.workdir, 72, stderr_to_terminal=True)
        self.assert_completed(stdout, status)
        self.assertTrue(screen.startswith(b"\r"), screen)
        self.assertTrue(screen.endswith(b"\n"), screen)
        self.assertEqual(screen.count(b"\n"), 1, screen)
        self.assert_lines(screen[1:-1].split(b"\r"), 72)

    def test_standard_error_to_a_pipe_from_a_terminal_gets_bare_lines_of_its_width(self):
        stdout, stderr, screen, status = _run_in_terminal(self.env, self.workdir, 64, stderr_to_terminal=False)
        self.assert_completed(stdout, status)
        self.assertEqual(screen, b"")
        self.assertNotIn(b"\r", stderr)
        self.assertNotIn(b"\n", stderr)
        self.assertEqual(len(stderr) % 64, 0, stderr)
        self.assert_lines(_bare_lines(stderr, 64), 64)


if __name__ == "__main__":
    unittest.main()
