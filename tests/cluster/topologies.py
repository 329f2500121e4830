# SPDX-License-Identifier: Apache-2.0
"""The two kinds of replicated set-up an operator points the job at, built
from cluster.servers on loopback addresses:

- Galera: three nodes of one multi-writer cluster (127.0.0.11-13), group
  communication, incremental and full state transfer (rsync) each on ports
  of their own; the first node bootstraps the cluster.
- Replication: a primary (127.0.0.21) with GTID binary logging and a replica
  (127.0.0.22) that follows it.

Galera's failure detection is shortened (FAILURE_DETECTION), so that a node
that freezes or dies leaves the cluster within a few seconds.
"""

from __future__ import annotations

import os

from cluster.servers import GALERA_PROVIDER, Server, free_ports, wait_until

# Suspect a silent peer after 2 s, drop it after 4 s (defaults: 5 s and 15 s).
FAILURE_DETECTION = ("evs.keepalive_period=PT0.5S;evs.inactive_check_period=PT0.5S;"
                     "evs.suspect_timeout=PT2S;evs.inactive_timeout=PT4S;evs.install_timeout=PT4S")


class Galera:
    HOSTS = ("127.0.0.11", "127.0.0.12", "127.0.0.13")

    def __init__(self, scratch: str, extra_options=None):
        """`extra_options` maps a node's index to more mariadbd options."""
        extra_options = extra_options or {}
        self.nodes = []
        # Per node: SQL, group communication, incremental and full transfer.
        ports = [free_ports(host, 4) for host in self.HOSTS]
        cluster_address = "gcomm://" + ",".join(f"{h}:{p[1]}" for h, p in zip(self.HOSTS, ports))
        for index, (host, (sql_port, gmcast_port, ist_port, sst_port)) in enumerate(zip(self.HOSTS, ports)):
            provider = (f"gmcast.listen_addr=tcp://{host}:{gmcast_port};ist.recv_addr={host}:{ist_port};"
                        f"gcache.size=64M;{FAILURE_DETECTION}")
            options = ["--wsrep-on=ON", f"--wsrep-provider={GALERA_PROVIDER}", "--wsrep-cluster-name=dbupdate-check",
                       f"--wsrep-cluster-address={cluster_address}", f"--wsrep-node-name=node{index + 1}",
                       f"--wsrep-node-address={host}:{gmcast_port}", f"--wsrep-provider-options={provider}",
                       "--wsrep-sst-method=rsync", f"--wsrep-sst-receive-address={host}:{sst_port}",
                       "--binlog-format=ROW", "--innodb-autoinc-lock-mode=2", "--max-connections=200",
                       *extra_options.get(index, [])]
            self.nodes.append(Server(f"node{index + 1}", scratch, host, options, port=sql_port))

    @property
    def members(self):
        return self.nodes

    def start(self):
        for node in self.nodes:
            node.initialize()
        first, *others = self.nodes
        first.start(extra=["--wsrep-new-cluster"])
        self.wait_synced(first)
        for node in others:
            self.rejoin(node)

    def rejoin(self, node: Server):
        """Starts `node` (again) and waits until it is synced with the rest."""
        node.start(wait=180)
        self.wait_synced(node)

    def wait_synced(self, node: Server, timeout: float = 180):
        """Waits until `node` is synced in one primary component with every
        other node that runs, all of them in the same view (a node that
        thaws after a freeze reports its old view until it notices)."""
        def synced():
            views = [self.status(n) for n in self.nodes if n.running]
            return (self.status(node).get("wsrep_local_state_comment") == "Synced"
                    and all(v.get("wsrep_local_state_comment") == "Synced"
                            and v.get("wsrep_cluster_status") == "Primary"
                            and v.get("wsrep_cluster_size") == str(len(views))
                            and v.get("wsrep_cluster_conf_id") == views[0].get("wsrep_cluster_conf_id")
                            for v in views))
        wait_until(synced, timeout, f"{node.name} synced with the running nodes")

    def wait_out_of_primary(self, node: Server, timeout: float = 60):
        """Waits until `node` no longer belongs to a primary component."""
        wait_until(lambda: self.status(node).get("wsrep_cluster_status") not in (None, "Primary"),
                   timeout, f"{node.name} to leave the primary component")

    @staticmethod
    def status(node: Server) -> dict:
        try:
            return dict(node.sql("SHOW GLOBAL STATUS LIKE 'wsrep%'", timeout=10))
        except Exception:  # a node that is down or frozen has no status
            return {}

    def stop(self):
        for node in reversed(self.nodes):
            node.stop()


class Replication:
    def __init__(self, scratch: str):
        self.primary = Server("primary", scratch, "127.0.0.21",
                              ["--server-id=1", "--log-bin=primary-bin", "--log-slave-updates"])
        self.replica = Server("replica", scratch, "127.0.0.22",
                              ["--server-id=2", "--log-bin=replica-bin", "--read-only"])
        self.password = os.urandom(9).hex()

    @property
    def members(self):
        return (self.primary, self.replica)

    def start(self):
        for server in self.members:
            server.initialize()
            server.start()
        # The replica's connections leave from 127.0.0.1, whatever it listens on.
        self.primary.sql(f"CREATE USER 'repl'@'127.0.0.%' IDENTIFIED BY '{self.password}';"
                         "GRANT REPLICATION SLAVE ON *.* TO 'repl'@'127.0.0.%';")
        self.replica.sql(f"CHANGE MASTER TO MASTER_HOST='{self.primary.host}', MASTER_PORT={self.primary.port}, "
                         f"MASTER_USER='repl', MASTER_PASSWORD='{self.password}', MASTER_USE_GTID=slave_pos, "
                         "MASTER_CONNECT_RETRY=1; START SLAVE;")
        self.wait_caught_up()

    def replica_status(self) -> dict:
        names, *values = self.replica.sql("SHOW SLAVE STATUS", column_names=True)
        return dict(zip(names, values[0])) if values else {}

    def wait_caught_up(self, timeout: float = 120):
        """Waits until the replica has applied every transaction the
        primary has logged so far."""
        target = self.primary.value("SELECT @@gtid_binlog_pos")

        def applied():
            status = self.replica_status()
            if status.get("Last_SQL_Error") or status.get("Last_IO_Error"):
                raise RuntimeError(f"replication broke: {status.get('Last_SQL_Error') or status.get('Last_IO_Error')}")
            return not target or self.replica.value(f"SELECT MASTER_GTID_WAIT('{target}', 0)") == "0"
        wait_until(applied, timeout, "the replica to catch up with the primary")

    def stop(self):
        for server in reversed(self.members):
            server.stop()
