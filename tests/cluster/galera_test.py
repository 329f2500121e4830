# SPDX-License-Identifier: Apache-2.0
"""The job against a three-node Galera cluster on loopback (cluster.topologies),
node3 configured with wsrep_auto_increment_control=OFF, nodes 1 and 2 with the
default ON. The scenarios run in order on one cluster; each prints its outcome
and how the nodes' tables compare (rows on each node, first differing id).
"""

from __future__ import annotations

import signal
import time
import unittest
from dataclasses import dataclass

from cluster import tables
from cluster.servers import wait_until
from cluster.tables import TopologyTest, compare, domains_of, phish_rows, report
from cluster.topologies import Galera
from harness import domains, feed

FEED = domains.generated(3000)
# Far enough into the insert loop that rows are committed before the fault,
# far enough from its end that the fault meets the loop.
FAULT_AT_ROWS = 400


def galera_with_one_node_numbering_plainly(scratch):
    return Galera(scratch, {2: ["--wsrep-auto-increment-control=OFF"]})


@dataclass
class Interrupted:
    result: object           # the job's JobResult
    after_fault: float       # seconds from the fault to the job's exit
    survivors: object        # Comparison of the other nodes, read while the fault lasted
    rejoined: object         # Comparison of all nodes once the writer is back
    writer_rows: list        # the writer's table once it is back
    numbering: tuple         # the writer's (increment, offset) during the run


class GaleraTest(TopologyTest):
    topology = staticmethod(galera_with_one_node_numbering_plainly)

    @classmethod
    def writer(cls):
        return cls.servers.nodes[0]

    @property
    def nodes(self):
        return self.servers.nodes

    def tables(self, nodes=None) -> dict:
        return {n.name: phish_rows(n, self.db.name, sync_wait=True) for n in (nodes or self.nodes)}

    def run_job(self, node, domain_list=FEED):
        with feed.Service(feed.domain_plan(domain_list)) as service:
            return self.start_job(node, service).finish()

    @staticmethod
    def numbering(node):
        return tuple(int(v) for v in node.sql("SELECT @@global.auto_increment_increment, "
                                              "@@global.auto_increment_offset")[0])

    def test_1_a_run_on_one_node_fills_every_node_alike(self):
        # (writer, its wsrep_auto_increment_control): ids step by the cluster
        # size from the writer's own offset, or run 1, 2, 3, ...
        offsets = {}
        for index, control in ((0, "ON"), (1, "ON"), (2, "OFF")):
            writer = self.nodes[index]
            with self.subTest(writer=writer.name):
                increment, offset = self.numbering(writer)
                result = self.run_job(writer)
                found = self.tables()
                comparison = compare(found)
                rows = found[writer.name]
                report(f"galera: one run on {writer.name}, wsrep_auto_increment_control={control}",
                       f"outcome: {tables.outcome(result)}",
                       comparison.figures(),
                       f"auto_increment_increment={increment}, auto_increment_offset={offset}; "
                       f"ids: {', '.join(str(r[0]) for r in rows[:4])}, ..., {rows[-1][0]}")
                self.assertEqual(result.status, 0, tables.outcome(result))
                self.assertTrue(comparison.same, comparison.figures())
                if control == "ON":
                    self.assertEqual(increment, len(self.nodes))
                    self.assertIn(offset, range(1, len(self.nodes) + 1))
                    offsets[writer.name] = offset
                else:
                    self.assertEqual((increment, offset), (1, 1))
                self.assert_job_rows(rows, FEED, offset, increment)
        self.assertEqual(len(set(offsets.values())), len(offsets), f"each node its own offset: {offsets}")

    def test_2_a_node_that_is_not_synced(self):
        node = self.nodes[1]
        # (how, the setting that takes the node out of sync and the one that
        # brings it back, the job's exit status)
        cases = (("desynced (wsrep_desync=ON)", "wsrep_desync = ON", "wsrep_desync = OFF", 0),
                 ("cut off from the primary component (gmcast.isolate=1)",
                  "wsrep_provider_options = 'gmcast.isolate=1'", "wsrep_provider_options = 'gmcast.isolate=0'", 1))
        for how, setting, undo, status in cases:
            with self.subTest(how=how):
                before = self.tables()
                node.sql(f"SET GLOBAL {setting}")
                try:
                    state = wait_until(lambda: self.not_synced(node), 60, f"{node.name} out of sync")
                    result = self.run_job(node)
                finally:
                    node.sql(f"SET GLOBAL {undo}")
                    self.servers.wait_synced(node)
                after = self.tables()
                comparison = compare(after)
                report(f"galera: a run on {node.name}, {how}: {state}",
                       f"outcome: {tables.outcome(result)}",
                       f"afterwards: {comparison.figures()}")
                self.assertEqual(result.status, status, tables.outcome(result))
                self.assertTrue(comparison.same, comparison.figures())
                if status == 0:
                    increment, offset = self.numbering(node)
                    self.assert_job_rows(after[node.name], FEED, offset, increment)
                else:
                    self.assertRegex(result.stderr, rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error 1047 \(08S01\): "
                                                    rb"WSREP has not yet prepared node for application use\n$")
                    self.assertEqual(after, before, "the table is untouched on every node")

    def not_synced(self, node) -> str:
        status = self.servers.status(node)
        state = (status.get("wsrep_local_state_comment"), status.get("wsrep_cluster_status"))
        return None if state == ("Synced", "Primary") else "wsrep_local_state_comment={}, wsrep_cluster_status={}".format(*state)

    def test_3_two_overlapping_runs_on_two_nodes(self):
        first, second = self.nodes[0], self.nodes[1]
        feed_a = [f"a-{d}" for d in FEED]
        feed_b = [f"b-{d}" for d in FEED]
        # B starts at the same moment as A, or once A has inserted some rows.
        for a_rows in (0, FAULT_AT_ROWS):
            with self.subTest(b_starts_after_rows_of_a=a_rows):
                self.empty_table()
                with feed.Service(feed.domain_plan(feed_a)) as service_a, \
                        feed.Service(feed.domain_plan(feed_b)) as service_b:
                    run_a = self.start_job(first, service_a)
                    if a_rows:
                        run_a.wait_for_rows(first, self.db.name, a_rows, like="a-%")
                    run_b = self.start_job(second, service_b)
                    result_b = run_b.finish()
                    result_a = run_a.finish()
                found = self.tables()
                comparison = compare(found)
                names = domains_of(found[first.name])
                seeds = sum(1 for r in found[first.name] if r[2] != "NULL")
                from_a = sum(1 for d in names if d.startswith("a-"))
                from_b = sum(1 for d in names if d.startswith("b-"))
                report(f"galera: two overlapping runs, A on {first.name}, B on {second.name}, "
                       f"B started when A had {a_rows} rows",
                       f"run A: {tables.outcome(result_a)}",
                       f"run B: {tables.outcome(result_b)}",
                       comparison.figures(),
                       f"table: {seeds} seed rows, {from_a} of A's feed, {from_b} of B's feed, "
                       f"{len(names) - len(set(names))} repeated domains (each feed: {len(FEED)})")
                self.assertTrue(comparison.same, "the nodes agree with each other, whatever the runs did")
                for result in (result_a, result_b):
                    if result.status != 0:
                        self.assertRegex(result.stderr, rb"Error 1213 \(40001\): Deadlock found when trying "
                                                        rb"to get lock; try restarting transaction\n$")
                clean = (seeds, from_a, from_b) in ((2, len(FEED), 0), (2, 0, len(FEED)))
                self.assertFalse(result_a.status == result_b.status == 0 and clean,
                                 "two runs that both succeed leave no table of one feed alone")

    def empty_table(self):
        """Empties the table before a run whose progress is watched, so that
        the rows counted are that run's."""
        self.nodes[0].sql("TRUNCATE TABLE phish", self.db.name)

    def interrupt_mid_loop(self, limit: int, fault, recover) -> Interrupted:
        """Runs the job on node1 with read-timeout=`limit`, calls `fault()`
        once the table holds FAULT_AT_ROWS rows of this run, reads the other
        nodes' tables after the job ended, then `recover()`s node1."""
        writer, others = self.nodes[0], self.nodes[1:]
        self.empty_table()
        numbering = self.numbering(writer)
        with feed.Service(feed.domain_plan(FEED)) as service:
            run = self.start_job(writer, service, f"read-timeout={limit}")
            run.wait_for_rows(writer, self.db.name, FAULT_AT_ROWS)
            fault()
            at = time.monotonic()
            try:
                result = run.finish(timeout=120)
                survivors = compare(self.tables(others))
            finally:
                recover()
        found = self.tables()
        return Interrupted(result, run.ended - at, survivors, compare(found), found[writer.name], numbering)

    @staticmethod
    def report_interruption(title: str, fault: str, outcome: Interrupted):
        report(f"galera: {title}",
               f"outcome: {tables.outcome(outcome.result)}, {outcome.after_fault:.1f} s after the {fault}",
               f"the other nodes before node1 was back: {outcome.survivors.figures()}",
               f"after node1 was back in the cluster: {outcome.rejoined.figures()}")

    def assert_kept_what_was_committed(self, outcome: Interrupted):
        self.assertTrue(outcome.survivors.same, outcome.survivors.figures())
        self.assertTrue(outcome.rejoined.same, outcome.rejoined.figures())
        kept = outcome.writer_rows
        self.assertGreaterEqual(len(kept), FAULT_AT_ROWS)
        self.assertLess(len(kept), len(FEED) + 2)
        increment, offset = outcome.numbering
        self.assert_job_rows(kept, FEED[:len(kept) - 2], offset, increment)

    def test_4_a_frozen_node_ends_the_run_by_the_read_limit(self):
        writer = self.nodes[0]
        limit = 3

        def thaw():
            writer.signal(signal.SIGCONT)
            self.servers.wait_synced(writer)
        outcome = self.interrupt_mid_loop(limit, lambda: writer.signal(signal.SIGSTOP), thaw)
        self.report_interruption(f"{writer.name} frozen (SIGSTOP) mid-loop, read-timeout={limit}", "freeze",
                                 outcome)
        self.assertEqual(outcome.result.status, 1)
        self.assertRegex(outcome.result.stderr, rb"\d\d:\d\d:\d\d read tcp [0-9.:]+->127\.0\.0\.11:\d+: i/o timeout\n$")
        self.assertGreaterEqual(outcome.after_fault, limit - 0.5)
        self.assertLess(outcome.after_fault, limit + 20)
        self.assert_kept_what_was_committed(outcome)

    def test_5_the_jobs_node_killed_mid_loop(self):
        writer = self.nodes[0]
        limit = 30
        outcome = self.interrupt_mid_loop(limit, writer.kill, lambda: self.servers.rejoin(writer))
        self.report_interruption(f"{writer.name} killed (SIGKILL) mid-loop, read-timeout={limit}", "kill", outcome)
        self.assertEqual(outcome.result.status, 1)
        self.assertRegex(outcome.result.stderr, rb"\d\d:\d\d:\d\d invalid connection\n$")
        self.assertLess(outcome.after_fault, limit)
        self.assert_kept_what_was_committed(outcome)


if __name__ == "__main__":
    unittest.main()
