# SPDX-License-Identifier: Apache-2.0
"""The list of known faults (known_faults.txt) and the faults it marks."""

from __future__ import annotations

import re


def load_known(path: str) -> list:
    """The known faults listed in `path`: lines "problem || where || reason",
    where `problem` is a regular expression every one of a fault's problems
    must match (so that a new problem at the same place still fails) and
    `where` one that the failed allocation's place (its signature and the
    source of ours it points into) must match; # starts a comment."""
    known = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            problem, where, reason = (part.strip() for part in line.split("||"))
            known.append((re.compile(problem), re.compile(where), reason))
    return known


def mark_known(outcomes, known: list):
    for o in outcomes:
        if o.kind != "fault" or o.apart or o.failed is None:
            continue
        place = o.failed.signature() + " " + o.failed.our_source()
        for problem, where, reason in known:
            if all(problem.search(p) for p in o.problems) and where.search(place):
                o.known = reason
                break
