# SPDX-License-Identifier: Apache-2.0
"""The figures and the faults: counts by mode and kind, faults grouped by
problem and place, and the Markdown report."""

from __future__ import annotations

import collections
import re


def tally(outcomes) -> dict:
    """Outcomes by mode and kind; faults in start-up code and listed known
    faults counted apart."""
    figures = {}
    for o in outcomes:
        entry = figures.setdefault(o.mode, {"runs": 0, "complete": 0, "fatal": 0, "fault": 0,
                                            "fault in start-up code": 0, "known fault": 0})
        entry["runs"] += 1
        entry["fault in start-up code" if o.apart else "known fault" if o.known else o.kind] += 1
    return figures


def fault_groups(outcomes):
    """Faults grouped by what went wrong and where the allocation failed."""
    groups = collections.OrderedDict()
    for o in outcomes:
        if o.kind != "fault":
            continue
        problems = sorted({re.sub(r"\d+s\)", "s)", p) for p in o.problems})
        key = (o.variant, o.mode, " | ".join(problems), o.failed.signature() if o.failed else "no failed allocation",
               o.known)
        groups.setdefault(key, []).append(o)
    return groups


def _ranges(numbers) -> str:
    numbers = sorted(numbers)
    parts, start, prev = [], None, None
    for n in numbers:
        if start is None:
            start = prev = n
        elif n == prev + 1:
            prev = n
        else:
            parts.append(f"{start}" if start == prev else f"{start}-{prev}")
            start = prev = n
    if start is not None:
        parts.append(f"{start}" if start == prev else f"{start}-{prev}")
    return ", ".join(parts[:40]) + (f", … ({len(parts) - 40} more)" if len(parts) > 40 else "")


def findings_markdown(title: str, counts: dict, outcomes, commit: str = "") -> str:
    out = [f"## {title}", ""]
    if commit:
        out += [f"Code: {commit}", ""]
    for variant, count in counts.items():
        out.append(f"- {variant}: {count} allocations in one complete run")
    out.append("")
    by_variant = collections.defaultdict(list)
    for o in outcomes:
        by_variant[o.variant].append(o)
    out += ["| variant | mode | runs | complete | fatal | fault | fault in start-up code | known fault |",
            "|---|---|---|---|---|---|---|---|"]
    for variant, items in by_variant.items():
        for mode, f in tally(items).items():
            out.append(f"| {variant} | {mode} | {f['runs']} | {f['complete']} | {f['fatal']} | {f['fault']} | "
                       f"{f['fault in start-up code']} | {f['known fault']} |")
    out.append("")
    messages = collections.Counter((o.mode, o.message.decode(errors="replace")) for o in outcomes if o.kind == "fatal")
    if messages:
        out += ["Fatal lines of the clean stops (mode, count, message):", ""]
        for (mode, message), number in messages.most_common():
            out.append(f"- {mode} ×{number}: `{message}`")
        out.append("")
    for (variant, mode, problems, signature, _), items in fault_groups(outcomes).items():
        first = items[0]
        apart = " (start-up code the job does not own)" if first.apart else ""
        if first.known:
            apart = f" (known: {first.known})"
        out += [f"### {variant}, {mode}: {problems}{apart}", "",
                f"- runs: {len(items)}; N: {_ranges(o.n for o in items)}",
                f"- where: {signature}"]
        if first.failed and first.failed.our_source():
            out.append(f"- our source: {first.failed.our_source()}")
        out += [f"- example N={first.n}: exit {first.status}, {first.seconds:.1f}s, table {first.table}", "",
                "stdout (end):", "```", first.stdout[-600:].decode(errors="replace").replace("\x1b", "\\e"), "```",
                "stderr (end):", "```", first.stderr[-900:].decode(errors="replace"), "```"]
        if first.failed:
            out += ["failed allocation:", "```", first.failed.text(), "```"]
        if first.stacks:
            out += ["threads of the hung process:", "```", first.stacks[:6000], "```"]
        out.append("")
    return "\n".join(out) + "\n"
