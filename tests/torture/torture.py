# SPDX-License-Identifier: Apache-2.0
"""Allocation-failure torture runs of the real binary.

One short, complete run of dbupdate (a handful of domains, through the
CONNECT proxy to the feed stand-in, into the private MariaDB) is repeated
with the failing allocator (libdbupdate_failalloc.so) preloaded: once for
each N with only the Nth allocation failing ("nth"), and once for each N
with every allocation from the Nth on failing ("from"). Each outcome is
classified:

  complete  exit 0, the standard output of a whole run, nothing on standard
            error but the progress bar, the table the seed rows and the feed;
  fatal     exit 1, one dated fatal line at the very end of standard error
            that names the memory failure, nothing else on standard error
            but the progress bar, and the table in the state of one of the
            run's statements;
  anything else is a fault: a signal, a hang (killed after a time bound),
  another exit status, undated or extra error text, a secret in the output,
  "using password: NO", a fatal line naming another cause, or a table that
  no statement of the run could have left.

The place of the failed allocation comes from the allocator's backtrace:
whether main had been entered, the innermost frame in the job's own code
(function and source line) and the library it failed in. Failures before
main in code that is not the job's are told apart.

One module a job: runs (making the runs), classify (the judgement, a table
of rules), place (where the allocation failed), sample (which runs to
make), known (the known faults), report (the figures and the Markdown
report); this file reads the command line and ties them together.

    tests/python tests/torture/torture.py --binary build/dbupdate --allocator build/tests/torture/libdbupdate_failalloc.so \
        [--variants plain,tls,ed25519] [--modes nth,from] [--stride K] [--jobs J] [--json out.json] [--findings out.md]

Outside CTest it starts MariaDB servers of its own; under CTest it uses the
fixtures' servers named by DBUPDATE_TEST_SERVERS_DIR.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

from classify import FEED_DOMAINS
from harness import feed, opt_in
from known import load_known, mark_known
from place import Symbolizer
from report import findings_markdown, tally
from runs import ROOT, RUN_SECONDS, VARIANTS, Servers, StrayListener, Sweep, sweep_variant
from sample import full_plan, map_plan


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--allocator", required=True)
    parser.add_argument("--variants", default="plain,tls,ed25519")
    parser.add_argument("--modes", default="nth,from")
    parser.add_argument("--stride", type=int, default=1, help="every Kth N only")
    parser.add_argument("--sample", action="store_true",
                        help="the bounded sample (see map_plan): both modes, every --stride-th N and "
                             "the edges of each call site's stretch of allocations")
    parser.add_argument("--edge", type=int, default=12, help="with --sample: see map_plan")
    parser.add_argument("--from-stride", type=int, default=500, help="with --sample: see map_plan")
    parser.add_argument("--whole", type=int, default=0, help="with --sample: see map_plan")
    parser.add_argument("--known", help="the list of known faults (see load_known): shown, counted apart")
    parser.add_argument("--plan-only", action="store_true", help="say how many runs the plan makes, make none")
    parser.add_argument("--only-if", metavar="VARIABLE",
                        help="skip (exit status 77) unless this environment variable is 1")
    parser.add_argument("--offset", type=int, default=1, help="the first N")
    parser.add_argument("--jobs", type=int, default=max(2, len(os.sched_getaffinity(0))))
    parser.add_argument("--run-seconds", type=int, default=RUN_SECONDS)
    parser.add_argument("--json", help="write every outcome's summary here")
    parser.add_argument("--findings", help="write the figures and the faults as Markdown here")
    parser.add_argument("--title", default="Allocation-failure sweep")
    args = parser.parse_args(argv)
    status = opt_in.gate("torture", args.only_if, asked=args.only_if is not None)
    if status is not None:
        return status
    variants = [VARIANTS[name] for name in args.variants.split(",")]
    modes = args.modes.split(",")
    log = lambda text: print(text, file=sys.stderr, flush=True)  # noqa: E731
    try:
        stray = StrayListener()
    except OSError as e:
        log(f"port 1080 is taken ({e}); proxy credentials sent there go unseen")
        stray = None
    counts, outcomes = {}, []
    with Servers(variants), feed.Service(feed.domain_plan(FEED_DOMAINS)) as service:
        sweep = Sweep(args.binary, args.allocator, service, Symbolizer(args.binary), stray, args.run_seconds)
        sweep.plan_only = args.plan_only
        for variant in variants:
            plan = (map_plan(args.edge, args.stride, args.from_stride, args.whole) if args.sample
                    else full_plan(modes, args.stride, args.offset))
            count, found = sweep_variant(sweep, variant, plan, args.jobs, log)
            counts[variant.name] = count
            outcomes += found
    if args.known:
        mark_known(outcomes, load_known(args.known))
    commit = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %s"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, check=False).stdout.decode().strip()
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"counts": counts, "outcomes": [o.summary() for o in outcomes]}, f, indent=1)
    report = findings_markdown(args.title, counts, outcomes, commit)
    if args.findings:
        with open(args.findings, "w", encoding="utf-8") as f:
            f.write(report)
    for variant in variants:
        for mode, f in tally([o for o in outcomes if o.variant == variant.name]).items():
            log(f"{variant.name} {mode}: {f}")
    faults = [o for o in outcomes if o.kind == "fault"]
    if faults:
        # Every fault is shown. Those in start-up code the job does not own
        # (the loader, a library's initialiser before main) and those on the
        # list of known faults are listed apart and do not fail the run.
        log("\n" + report)
    return 0 if all(o.apart or o.known for o in faults) else 1


if __name__ == "__main__":
    sys.exit(main())
