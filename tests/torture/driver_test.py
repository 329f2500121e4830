# SPDX-License-Identifier: Apache-2.0
"""The torture driver's judgement: how an outcome is classified from its
exit status, standard output and error and the table (classify), which
listed faults are known (known), and which frame of a failed allocation's
stack counts as the job's call site (place)."""

import os
import tempfile
import unittest

import classify
import known
import place
import report
import runs

SEEDS = [(b"seed-1.example", b"Reporter", b"https://evidence/1"), (b"seed-2.example", b"Reporter", b"https://evidence/2")]
EXPECTED = SEEDS + [(d.encode(), None, None) for d in classify.FEED_DOMAINS]
SENTINEL_ROWS = [(classify.SENTINEL, b"torture", None)]
STAMP = b"2026/12/21 05:00:00 "
PROGRESS = b"0 / 4 [______] 0.00% ? p/s ?4 / 4 [------] 100.00% 812 p/s 0s"
SECRET = b"Db-0123456789abcdef-torture"


def complete_stdout():
    return (b"\x1b[2JScript started at 21-12-2026 05:00:00\nDeletion: Number of rows affected: 6\n"
            b"Altering: Number of rows affected: 0\nInsert: Number of rows affected: 1\n"
            b"Insert: Number of rows affected: 1\nStatus code dbsize endpoint:  200\n"
            b"21-12-2026 05:00:00: Initial database table setup done\nStatus code:  200\n"
            b"Total number of rows affected: 4\nRecent changes recieved and has been added to the database. "
            b"Removed domains deleted from database. Reorded domains.\nScript ended at 21-12-2026 05:00:00\n"
            b"Time until completion:  40.1ms\n")


def judged(status, stdout, stderr, rows, hung=False):
    outcome = classify.Outcome("plain", "nth", 7, "fault", status=status, stdout=stdout, stderr=stderr)
    outcome.secrets = [SECRET]
    classify.classify(outcome, rows, EXPECTED, hung, runs.RUN_SECONDS)
    return outcome.kind, outcome.problems


class Classification(unittest.TestCase):
    def test_outcomes(self):
        fatal = STAMP + b"out of memory\n"
        cases = [
            ("complete run", 0, complete_stdout(), PROGRESS, EXPECTED, "complete", []),
            ("clean stop before anything", 1, b"\x1b[2J", fatal, SENTINEL_ROWS, "fatal", []),
            ("clean stop in the insert loop, after the bar", 1, b"", PROGRESS + fatal, EXPECTED[:4], "fatal", []),
            ("first seed failed, second went in", 1, b"", STAMP + b"TLS: out of memory\n", EXPECTED[1:2], "fatal", []),
            ("client log line naming memory", 1, b"",
             b"[mysql] 2026/12/21 05:00:00 exchange.cc:32: out of memory\n" + fatal, SEEDS, "fatal", []),
            ("undated line before the fatal line", 1, b"", b"Error in init\n" + fatal, SENTINEL_ROWS, "fault",
             ["not exactly one dated fatal line at the end of standard error"]),
            ("two fatal lines", 1, b"", fatal + fatal, SENTINEL_ROWS, "fault",
             ["not exactly one dated fatal line at the end of standard error"]),
            ("text on standard error of a complete run", 0, complete_stdout(), b"warning\n", EXPECTED, "fault",
             ["text on standard error"]),
            ("another cause named", 1, b"", STAMP + b"Get \"x\": response headers too large\n", SEEDS, "fault",
             ["names another cause: response headers too large"]),
            ("access denied", 1, b"", STAMP + b"Error 1045: Access denied for user (using password: NO)\n",
             SENTINEL_ROWS, "fault", ["names another cause: Access denied", "names another cause: using password: NO"]),
            ("a cause that is not memory", 1, b"", STAMP + b"TLS: internal error\n", SENTINEL_ROWS, "fault",
             ["fatal line does not name the memory failure"]),
            ("secret printed", 1, b"", STAMP + b"out of memory: " + SECRET + b"\n", SENTINEL_ROWS, "fault",
             ["a secret is printed"]),
            ("a row twice", 1, b"", fatal, EXPECTED[:3] + EXPECTED[2:3], "fault",
             ["table in no state of the run's statements"]),
            ("complete but a row short", 0, complete_stdout(), b"", EXPECTED[:-1], "fault",
             ["table is not the seed rows and the feed"]),
            ("exit 0 with a short output", 0, complete_stdout()[:40], b"", EXPECTED, "fault",
             ["standard output is not that of a complete run"]),
            ("signal", -11, b"", b"", SENTINEL_ROWS, "fault", ["signal SIGSEGV"]),
            ("other exit status", 2, b"", b"", SENTINEL_ROWS, "fault", ["exit status 2"]),
        ]
        for name, status, stdout, stderr, rows, kind, problems in cases:
            with self.subTest(name):
                self.assertEqual(judged(status, stdout, stderr, rows), (kind, problems))

    def test_a_hang_is_a_fault_whatever_it_printed(self):
        kind, problems = judged(-9, b"", PROGRESS, SENTINEL_ROWS, hung=True)
        self.assertEqual(kind, "fault")
        self.assertIn(f"hang (killed after {runs.RUN_SECONDS}s)", problems)


class KnownFaults(unittest.TestCase):
    def test_a_listed_fault_is_marked_with_its_reason_and_others_are_not(self):
        frames = [place.Frame("libc.so.6", "getaddrinfo", 0x10),
                  place.Frame("dbupdate", "", 0x20, "dbupdate::store::mysql::TcpSocket::dial at src/store/mysql/socket.cc:143"),
                  place.Frame("dbupdate", "", 0x30, "main at src/dbupdate/main.cc:18")]
        failed = place.FailedAllocation(1359, 216, True, True, frames)

        def fault(*problems):
            o = classify.Outcome("tls", "nth", 1359, "fault", problems=list(problems))
            o.failed = failed
            return o

        outcomes = [fault("signal SIGSEGV"), fault("hang (killed after 20s)"), fault("signal SIGABRT"),
                    fault("signal SIGSEGV", "a secret is printed")]
        outcomes.append(classify.Outcome("tls", "nth", 1, "fatal"))
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "known")
            with open(path, "w", encoding="utf-8") as f:
                f.write("# comment\n\nsignal SIG(SEGV|ABRT) || TcpSocket::dial .*socket\\.cc || the resolver's own crash\n")
            known.mark_known(outcomes, known.load_known(path))
        self.assertEqual([o.known for o in outcomes], ["the resolver's own crash", "", "the resolver's own crash", "", ""])
        self.assertEqual(report.tally(outcomes)["nth"]["known fault"], 2)


class CallSite(unittest.TestCase):
    def test_the_job_frame_that_made_the_call(self):
        # Frames innermost first: (is the job's, name).
        cases = [
            ("direct call", [(False, ""), (True, "f"), (True, "main"), (False, ""), (True, "_start")], 1),
            ("allocation hook called back by the library",
             [(True, "hook"), (False, ""), (False, ""), (True, "start_tls"), (True, "main"), (True, "_start")], 3),
            ("write callback inside a library call",
             [(False, ""), (True, "append"), (False, ""), (True, "drive"), (True, "main")], 3),
            ("a thread's own function, called by the library that runs threads",
             [(False, ""), (True, "loop"), (False, ""), (False, "")], 1),
            ("a standard library template compiled into the binary",
             [(False, ""), (True, "thread at /usr/include/c++/12/bits/std_thread.h:142"),
              (True, "Transport at src/feed/transport.cc:110"), (True, "main")], 2),
            ("no frame of the job's", [(False, ""), (False, "")], None),
        ]
        for name, frames, expected in cases:
            with self.subTest(name):
                self.assertEqual(place.call_site([f[0] for f in frames], [f[1] for f in frames]), expected)


if __name__ == "__main__":
    unittest.main()
