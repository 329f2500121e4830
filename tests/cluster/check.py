#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Runs one module of the cluster checks (cluster.galera_test or
cluster.replication_test) against the real binary, when asked:

    DBUPDATE_CLUSTER_CHECK=1 DBUPDATE_BINARY=build/dbupdate PYTHONPATH=tests \\
        tests/cluster/check.py cluster.galera_test

Exits 77 (skipped) unless DBUPDATE_CLUSTER_CHECK=1, and when not run as
root: the servers run as Debian's mysql account, which only root can start
them as. Installs the cluster package group (scripts/packages/cluster.txt)
when something of it is missing, and says what could not be installed.
Every server listens on 127.0.0.x and stops again, also when a check fails.
"""

import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIPPED = 77


def main(argv) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    if os.environ.get("DBUPDATE_CLUSTER_CHECK") != "1":
        print("skipped: the cluster checks run only when asked, with DBUPDATE_CLUSTER_CHECK=1")
        return SKIPPED
    if os.geteuid() != 0:
        print("skipped: the cluster checks need root (they start servers as the mysql account)")
        return SKIPPED
    install = subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), "test", "cluster"],
                             stdin=subprocess.DEVNULL, check=False)
    if install.returncode != 0:
        with open(os.path.join(ROOT, "scripts", "packages", "cluster.txt"), encoding="utf-8") as f:
            wanted = [line.strip() for line in f if line.strip() and not line.startswith("#")]
        print(f"the cluster checks need these Debian packages, which could not be installed: {' '.join(wanted)}")
        return 1
    suite = unittest.defaultTestLoader.loadTestsFromName(argv[1])
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
