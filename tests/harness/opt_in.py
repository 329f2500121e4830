# SPDX-License-Identifier: Apache-2.0
"""The gate of an opt-in check run as root (tests/cluster, tests/interop):
skipped (77) unless its variable is 1 and it runs as root; then the Debian
packages of its group are installed where missing.

    status = opt_in.gate("DBUPDATE_CLUSTER_CHECK", "the cluster checks", "cluster",
                         "they start servers as the mysql account")
    if status is not None:
        return status
"""

from __future__ import annotations

import os
import subprocess
from typing import Optional

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIPPED = 77


def gate(variable: str, what: str, group: str, why_root: str) -> Optional[int]:
    """None when the check may run; else the exit status it ends with, after
    saying why. `what` names the check in its messages, `group` is its
    package group (scripts/packages/GROUP.txt), installed with the test group."""
    if os.environ.get(variable) != "1":
        print(f"skipped: {what} run only when asked, with {variable}=1")
        return SKIPPED
    if os.geteuid() != 0:
        print(f"skipped: {what} need root ({why_root})")
        return SKIPPED
    install = subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), "test", group],
                             stdin=subprocess.DEVNULL, check=False)
    if install.returncode != 0:
        with open(os.path.join(ROOT, "scripts", "packages", f"{group}.txt"), encoding="utf-8") as f:
            wanted = [line.strip() for line in f if line.strip() and not line.startswith("#")]
        print(f"{what} need these Debian packages, which could not be installed: {' '.join(wanted)}")
        return 1
    return None
