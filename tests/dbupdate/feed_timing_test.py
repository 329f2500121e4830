# SPDX-License-Identifier: Apache-2.0
"""When the run's feed lines come out: each status line, and the time in
"Initial database table setup done", follow the answer's head, not its body.
The feed server holds each body back until the test has read the line that
must come before it; the real binary, reaching the feed through the CONNECT
proxy, must print those lines while the body still waits, and then finish
normally once the body comes. Over HTTP/1.1 and HTTP/2."""

import calendar
import contextlib
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from harness import feed, mariadb
from harness.job import binary, write_dotenv

# A generous bound on the wait for each line, so that a broken run fails
# instead of hanging; the server lets a held body go after 10 seconds anyway.
LINE_WAIT = 60

PLAN = {"/v2/dbsize": [{"body": "2", "hold": "size"}],
        "/v2/all": [{"body": '["a.example","b.example"]', "hold": "all"}]}


class FeedTiming(unittest.TestCase):
    def setUp(self):
        self.db = mariadb.create_test_database("feed_timing")
        self.addCleanup(self.db.drop)

    @contextlib.contextmanager
    def running_job(self, service):
        """Runs the binary while the block runs; gives the process, a queue
        of its stdout lines (None at the end) and its stderr so far. The
        process is killed if it is still running at the end."""
        workdir = tempfile.mkdtemp(prefix="dbupdate-e2e-")
        write_dotenv(workdir, "")
        proc = subprocess.Popen([binary()], cwd=workdir, env=service.environment(**self.db.settings),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        lines = queue.Queue()
        stderr = bytearray()

        def pump_stdout():
            for line in proc.stdout:
                lines.put(line)
            lines.put(None)

        def pump_stderr():
            for chunk in iter(lambda: proc.stderr.read1(4096), b""):
                stderr.extend(chunk)
        readers = [threading.Thread(target=pump_stdout, daemon=True),
                   threading.Thread(target=pump_stderr, daemon=True)]
        for reader in readers:
            reader.start()
        try:
            yield proc, lines, stderr
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            for reader in readers:
                reader.join(LINE_WAIT)
            proc.stdout.close()
            proc.stderr.close()
            shutil.rmtree(workdir, ignore_errors=True)

    def line_after(self, lines, start: bytes, stderr) -> bytes:
        """The next line that contains `start`, skipping those before it."""
        while True:
            line = lines.get(timeout=LINE_WAIT)
            self.assertIsNotNone(line, f"stdout ended before {start!r}; stderr: {bytes(stderr)!r}")
            if start in line:
                return line

    def test_status_lines_and_the_setup_time_come_before_the_bodies(self):
        for name, h2 in (("http/1.1", False), ("h2", True)):
            with self.subTest(name), feed.Service(PLAN, h2=h2) as service, \
                    self.running_job(service) as (proc, lines, stderr):
                server = service.tls
                self.assertEqual(self.line_after(lines, b"Status code dbsize endpoint: ", stderr),
                                 b"Status code dbsize endpoint:  200\n")
                self.assertNotIn("size", server.bodies_sent)
                server.release("size")

                setup_line = lines.get(timeout=LINE_WAIT)
                status_line = lines.get(timeout=LINE_WAIT)
                self.assertNotIn("all", server.bodies_sent)
                server.release("all")
                found = re.fullmatch(rb"(\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}): Initial database table setup done\n",
                                     setup_line or b"")
                self.assertIsNotNone(found, setup_line)
                self.assertEqual(status_line, b"Status code:  200\n")

                self.assertEqual(proc.wait(timeout=LINE_WAIT), 0, bytes(stderr))
                self.assertEqual(self.line_after(lines, b"Total number of rows affected: ", stderr),
                                 b"Total number of rows affected: 2\n")
                self.assertEqual([row[1] for row in mariadb.phish_rows(self.db.name)[2:]],
                                 [b"a.example", b"b.example"])
                self.assertEqual({r.protocol for r in service.requests}, {"h2" if h2 else "http/1.1"})
                self.assertEqual([t.request_line for t in service.tunnels],
                                 ["CONNECT feed.tidewatch.example:443 HTTP/1.1"])
                # The printed time (whole seconds, UTC) is that of the head,
                # no later than the moment the body went out.
                printed = calendar.timegm(time.strptime(found.group(1).decode(), "%d-%m-%Y %H:%M:%S"))
                self.assertLessEqual(printed, int(server.bodies_sent["all"]))


if __name__ == "__main__":
    unittest.main()
