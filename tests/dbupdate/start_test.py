# SPDX-License-Identifier: Apache-2.0
"""The start of a run: the clear-screen sequence, the .env load and the
fatal stop, checked on the real binary."""

import re
import time
import unittest

from harness.job import FATAL_STAMP, base_environment, run_job

ALL_SETTINGS = dict(DB_USER="u", DB_PASS="p", DB_HOST="127.0.0.1", DB_PORT="1", DATABASE="d")


class MissingDotenv(unittest.TestCase):
    def test_clears_the_screen_and_stops_with_the_fixed_message(self):
        for env in (base_environment(), base_environment(**ALL_SETTINGS)):
            result = run_job(None, env=env, args=("--dry-run", "x"))
            self.assertEqual(result.stdout, b"\x1b[2J")
            self.assertRegex(result.stderr, b"^" + FATAL_STAMP + b"Error loading .env file\n$")
            self.assertEqual(result.status, 1)

    def test_a_malformed_dotenv_stops_the_same_way(self):
        result = run_job("DB_HOST=db\nnot-a-setting\n")
        self.assertEqual(result.stdout, b"\x1b[2J")
        self.assertRegex(result.stderr, b"^" + FATAL_STAMP + b"Error loading .env file\n$")
        self.assertEqual(result.status, 1)


class FatalLineZone(unittest.TestCase):
    def stamp_hour(self, result):
        match = re.match(rb"^\d{4}/\d{2}/\d{2} (\d{2}):", result.stderr)
        self.assertIsNotNone(match, result.stderr)
        return int(match.group(1))

    def test_empty_tz_is_utc_and_another_zone_shifts_the_hour(self):
        utc_hour = time.gmtime().tm_hour
        utc = self.stamp_hour(run_job(None, env=base_environment(TZ="")))
        plus14 = self.stamp_hour(run_job(None, env=base_environment(TZ="Etc/GMT-14")))
        self.assertIn(utc, (utc_hour, (utc_hour + 1) % 24))
        self.assertEqual((utc + 14) % 24, plus14)

    def test_a_zone_from_the_dotenv_applies_to_a_later_fatal_line(self):
        env = base_environment()
        del env["TZ"]
        # The connection target is refused at the open, after the load.
        utc = self.stamp_hour(run_job("TZ=\nDATABASE=a/b\n", env=env))
        plus14 = self.stamp_hour(run_job("TZ=Etc/GMT-14\nDATABASE=a/b\n", env=env))
        self.assertEqual((utc + 14) % 24, plus14)


if __name__ == "__main__":
    unittest.main()
