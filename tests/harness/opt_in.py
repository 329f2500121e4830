# SPDX-License-Identifier: Apache-2.0
"""The gate of every opt-in check (the package's checks in deploy/, the
image, tests/cluster, tests/interop, the torture runs): skipped (77) unless
its variable is 1; then, as each needs, root, the programs it runs, and the
Debian packages of its group installed where missing.

    parser = argparse.ArgumentParser(...)
    opt_in.add_switch(parser, "DBUPDATE_PACKAGE_CHECK")
    args = parser.parse_args(argv)
    status = opt_in.gate("package-check", "DBUPDATE_PACKAGE_CHECK", asked=args.only_if_asked,
                         root="dpkg-buildpackage as root", tools=("dpkg-buildpackage", "lintian"))
    if status is not None:
        return status

A check that CTest runs takes --only-if-asked (add_switch), so that it runs
by hand without its variable; one that only CTest runs leaves `asked` True.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
from typing import Optional, Sequence

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIPPED = 77


def add_switch(parser: argparse.ArgumentParser, variable: str) -> None:
    """--only-if-asked: skip unless `variable` is 1, as under CTest."""
    parser.add_argument("--only-if-asked", action="store_true",
                        help=f"exit 77 (skipped) unless {variable}=1, as under CTest")


def gate(name: str, variable: str, *, asked: bool = True, root: Optional[str] = None,
         tools: Sequence[str] = (), group: Optional[str] = None) -> Optional[int]:
    """None when the check may run; else the exit status it ends with, after
    saying why. `name` starts its messages; under `asked` it is skipped
    unless `variable` is 1. `root` says why it needs root (None: it does
    not); `tools` are the programs it needs, which scripts/install-deps
    development brings; `group` is its package group
    (scripts/packages/GROUP.txt), installed with the test group."""
    if asked and os.environ.get(variable) != "1":
        print(f"{name}: skipped; {variable}=1 runs it")
        return SKIPPED
    if root is not None and os.geteuid() != 0:
        print(f"{name}: must run as root ({root})", file=sys.stderr)
        return 1
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"{name}: {tool} is missing (scripts/install-deps development)", file=sys.stderr)
            return 1
    if group is not None:
        install = subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), "test", group],
                                 stdin=subprocess.DEVNULL, check=False)
        if install.returncode != 0:
            with open(os.path.join(ROOT, "scripts", "packages", f"{group}.txt"), encoding="utf-8") as f:
                wanted = [line.strip() for line in f if line.strip() and not line.startswith("#")]
            print(f"{name} needs these Debian packages, which could not be installed: {' '.join(wanted)}")
            return 1
    return None
