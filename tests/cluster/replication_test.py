# SPDX-License-Identifier: Apache-2.0
"""The job against the primary of a MariaDB primary/replica pair on loopback
(GTID replication, cluster.topologies): the replica must end with the
primary's table, ids and next auto-increment value included, whatever the
binary log format, and catch up after it was stopped during a run. Each
scenario prints its outcome and how the two tables compare.
"""

from __future__ import annotations

import collections
import re
import unittest

from cluster import tables
from cluster.tables import TopologyTest, auto_increment, compare, phish_rows, report
from cluster.topologies import Replication
from harness import domains, feed

FEED = domains.generated(3000)
STOP_AT_ROWS = 400
# Rows a previous user left far above the job's ids: the job's DELETE and
# its ALTER ... AUTO_INCREMENT = 0 must reach the replica for its numbering
# to restart at 1 there too.
STRAY_ROWS = "INSERT INTO phish (id, Domain) VALUES (70001, 'stray-one.example'), (70002, 'stray-two.example');"


class ReplicationTest(TopologyTest):
    topology = Replication

    @classmethod
    def writer(cls):
        return cls.servers.primary

    @property
    def primary(self):
        return self.servers.primary

    @property
    def replica(self):
        return self.servers.replica

    def comparison(self):
        self.servers.wait_caught_up()
        found = {s.name: phish_rows(s, self.db.name) for s in (self.primary, self.replica)}
        counters = {s.name: auto_increment(s, self.db.name) for s in (self.primary, self.replica)}
        return found, compare(found), counters

    def binlog_events(self, since) -> collections.Counter:
        """The kinds of the events the primary logged after `since` (a
        SHOW MASTER STATUS row): row events, or statements by their verb."""
        kinds = collections.Counter()
        for event in self.primary.sql(f"SHOW BINLOG EVENTS IN '{since[0]}' FROM {since[1]}"):
            kind, info = event[2], event[5]
            if kind == "Query":
                # A statement is logged behind the default database it ran in.
                words = re.sub(r"^use `[^`]*`; ", "", info).split()
                kind = f"Query {words[0].upper()}" if words else kind
            if kind.startswith(("Write_rows", "Delete_rows", "Query INSERT", "Query DELETE", "Query ALTER")):
                kinds[kind] += 1
        return kinds

    def test_1_the_replica_ends_with_the_primarys_table(self):
        for binlog_format in ("ROW", "STATEMENT", "MIXED"):
            with self.subTest(binlog_format=binlog_format):
                # A global setting reaches every new session, the job's too.
                self.primary.sql(f"SET GLOBAL binlog_format = '{binlog_format}';")
                self.primary.sql(STRAY_ROWS, self.db.name)
                since = self.primary.sql("SHOW MASTER STATUS")[0]
                with feed.Service(feed.domain_plan(FEED)) as service:
                    result = self.start_job(self.primary, service).finish()
                found, comparison, counters = self.comparison()
                events = self.binlog_events(since)
                report(f"replication: one run on the primary, binlog_format={binlog_format}",
                       f"outcome: {tables.outcome(result)}",
                       comparison.figures(),
                       "next AUTO_INCREMENT: " + ", ".join(f"{n} {v}" for n, v in counters.items()),
                       "logged: " + ", ".join(f"{n} {k}" for k, n in sorted(events.items())))
                self.assertEqual(result.status, 0, tables.outcome(result))
                self.assertTrue(comparison.same, comparison.figures())
                self.assert_job_rows(found[self.replica.name], FEED)
                self.assertEqual(counters[self.replica.name], counters[self.primary.name])
                row_events = sum(n for k, n in events.items() if k.startswith("Write_rows"))
                inserts = events["Query INSERT"]
                self.assertEqual((row_events > 0, inserts > 0),
                                 {"ROW": (True, False), "STATEMENT": (False, True),
                                  "MIXED": (False, True)}[binlog_format])
        self.primary.sql("SET GLOBAL binlog_format = 'ROW';")

    def test_2_a_replica_stopped_during_the_run_catches_up(self):
        # (how the replica stops, how it comes back with replication still
        # stopped, so that how far behind it fell can be read first)
        cases = (
            ("STOP SLAVE, then START SLAVE", lambda: self.replica.sql("STOP SLAVE;"), lambda: None),
            ("replica killed (SIGKILL), started again", self.replica.kill,
             lambda: self.replica.start(extra=["--skip-slave-start"])),
        )
        for how, stop, back in cases:
            with self.subTest(how=how):
                self.primary.sql("TRUNCATE TABLE phish;", self.db.name)
                self.servers.wait_caught_up()
                with feed.Service(feed.domain_plan(FEED)) as service:
                    run = self.start_job(self.primary, service)
                    run.wait_for_rows(self.replica, self.db.name, STOP_AT_ROWS)
                    stop()
                    result = run.finish()
                back()
                behind = compare({s.name: phish_rows(s, self.db.name) for s in (self.primary, self.replica)})
                self.replica.sql("START SLAVE;")
                found, comparison, counters = self.comparison()
                report(f"replication: replica stopped during the run ({how})",
                       f"outcome: {tables.outcome(result)}",
                       f"right after the run: {behind.figures()}",
                       f"after catching up: {comparison.figures()}",
                       "next AUTO_INCREMENT: " + ", ".join(f"{n} {v}" for n, v in counters.items()))
                self.assertEqual(result.status, 0, tables.outcome(result))
                self.assertLess(behind.counts[self.replica.name], behind.counts[self.primary.name],
                                "the replica was stopped before the run ended")
                self.assertTrue(comparison.same, comparison.figures())
                self.assert_job_rows(found[self.replica.name], FEED)
                self.assertEqual(counters[self.replica.name], counters[self.primary.name])


if __name__ == "__main__":
    unittest.main()
