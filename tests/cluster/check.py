#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Runs one module of the cluster checks (cluster.galera_test or
cluster.replication_test) against the real binary, when asked:

    DBUPDATE_CLUSTER_CHECK=1 DBUPDATE_BINARY=build/dbupdate \\
        tests/python tests/cluster/check.py cluster.galera_test

Exits 77 (skipped) unless DBUPDATE_CLUSTER_CHECK=1, and 1 when not run as
root: the servers run as Debian's mysql account, which only root can start
them as. Installs the cluster package group (scripts/packages/cluster.txt)
when something of it is missing, and says what could not be installed.
Every server listens on 127.0.0.x and stops again, also when a check fails.
"""

import sys
import unittest

from harness import opt_in


def main(argv) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    status = opt_in.gate("cluster check", "DBUPDATE_CLUSTER_CHECK", group="cluster",
                         root="it starts servers as the mysql account")
    if status is not None:
        return status
    suite = unittest.defaultTestLoader.loadTestsFromName(argv[1])
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
