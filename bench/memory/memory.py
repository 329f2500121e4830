# SPDX-License-Identifier: Apache-2.0
"""Peak memory of a run with a big feed, above the process's own baseline.

    bench/memory/run [BUILD_DIR] [DOMAINS]      (defaults: build-release 1000000)

Runs the real binary under /usr/bin/time -v against a private MariaDB and the
local feed stand-in twice: once with an empty feed, whose peak resident set
size is the baseline (code, libraries, TLS and client state), and once with
DOMAINS generated domains. The figure is the big run's peak above that
baseline, as a multiple of the feed body. The whole feed is read and decoded
before the first insert, so the peak is reached before the insert loop
starts; to keep the run short, the feed repeats its first domain at position
1001 and the table's Domain key is UNIQUE, so the run stops there with the
server's duplicate-key error.
"""

import os
import re
import subprocess
import sys

from harness import domains, feed
from harness.local import LocalRun

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MIB = 1024 * 1024


def peak_bytes(setup, binary, listed):
    with setup.feed(listed) as service:
        setup.reset_table()
        result = setup.run("/usr/bin/time", service, args=["-v", binary], timeout=600)
    stderr = result.stderr.decode("utf-8", "replace")
    found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", stderr)
    if found is None:
        sys.exit("no peak from /usr/bin/time:\n" + stderr[-2000:])
    return int(found.group(1)) * 1024, result, stderr


def main(argv):
    build = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(ROOT, "build-release"))
    count = int(argv[2]) if len(argv) > 2 else 1_000_000
    binary = os.path.join(build, "dbupdate")
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} is missing: build it first")
    listed = domains.generated(count)
    if count > 1000:
        listed[1000] = listed[0]
    body = len(feed.json_body(listed).encode("utf-8"))  # the body the stand-in serves

    with LocalRun("memory", password="memory", server_options=["--innodb-flush-log-at-trx-commit=0"],
                  unique_domain=True) as setup:
        baseline, empty_run, empty_err = peak_bytes(setup, binary, [])
        if empty_run.status != 0:
            sys.exit(f"the empty-feed run failed with status {empty_run.status}:\n{empty_err[-2000:]}")
        peak, _, stderr = peak_bytes(setup, binary, listed)
        rows = setup.row_count()
    stopped = "Duplicate entry" in stderr or count <= 1000
    print(f"domains: {count}, feed body: {body / MIB:.1f} MiB, rows inserted before the stop: {rows}"
          f" (stopped at the planted duplicate: {'yes' if stopped else 'no'})")
    print(f"peak resident set size: empty feed {baseline / MIB:.1f} MiB, this feed {peak / MIB:.1f} MiB")
    print(f"peak above the empty-feed baseline: {(peak - baseline) / MIB:.1f} MiB = "
          f"{(peak - baseline) / body:.2f}x the body")


if __name__ == "__main__":
    main(sys.argv)
