# SPDX-License-Identifier: Apache-2.0
"""Pace of the insert loop: the real dbupdate against the local set-up, beside
its floor, in one run on one MariaDB server.

    bench/pace/run [BUILD_DIR] [DOMAINS] [ROUNDS]     (defaults: build-release 2000 5)

The job's per-domain time is (T(DOMAINS) - T(0)) / DOMAINS, where T(n) is the
wall time of a whole run of the binary with a feed of n domains: the
difference cancels the connection, the reset, the seeds and the fetches. Every
timed run starts from the same empty table, so the reset deletes as much
before T(0) as before T(DOMAINS). The floor is bench/pace/floor.cc: the same
domains, each with the job's 1 ms pause (at the job's timer slack) and the
prepare/execute/close exchange through Debian's libmariadb, on the same server
and the same table. Rounds alternate job and floor; medians are reported.
"""

import os
import statistics
import subprocess
import sys

from harness import domains
from harness.local import LocalRun

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main(argv):
    build = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(ROOT, "build-release"))
    count = int(argv[2]) if len(argv) > 2 else 2000
    rounds = int(argv[3]) if len(argv) > 3 else 5
    binary = os.path.join(build, "dbupdate")
    floor = os.path.join(build, "bench", "pace_floor")
    for path in (binary, floor):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build with -DDBUPDATE_BUILD_BENCH=ON first")
    # No log flush per commit, so that the server's fsync does not hide the
    # client's own cost; DBUPDATE_PACE_SERVER_OPTIONS replaces this.
    options = os.environ.get("DBUPDATE_PACE_SERVER_OPTIONS", "--innodb-flush-log-at-trx-commit=0").split()
    listed = domains.generated(count)

    with LocalRun("pace", password="pace", server_options=options) as setup:
        domain_file = os.path.join(setup.scratch, "domains.txt")
        with open(domain_file, "w", encoding="utf-8") as f:
            f.write("".join(d + "\n" for d in listed))

        def job_seconds(n):
            with setup.feed(listed[:n]) as service:
                setup.reset_table()
                result = setup.run(binary, service, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   timeout=600)
            if result.status != 0:
                sys.exit(f"dbupdate failed with status {result.status}")
            return result.seconds

        def floor_microseconds():
            setup.reset_table()
            s = setup.db.settings
            out = subprocess.run([floor, s["DB_HOST"], s["DB_PORT"], s["DB_USER"], s["DB_PASS"], s["DATABASE"],
                                  domain_file], check=True, stdout=subprocess.PIPE).stdout
            return float(out)

        job, base = [], []
        for _ in range(rounds):
            empty = job_seconds(0)
            full = job_seconds(count)
            job.append((full - empty) / count * 1e6)
            base.append(floor_microseconds())
    job_median, floor_median = statistics.median(job), statistics.median(base)
    print(f"domains per run: {count}, rounds: {rounds}, server options: {' '.join(options) or 'none'}")
    print(f"dbupdate per domain: median {job_median:.1f} us  (rounds: {', '.join(f'{v:.1f}' for v in job)})")
    print(f"floor per domain:    median {floor_median:.1f} us  (rounds: {', '.join(f'{v:.1f}' for v in base)})")
    # Each round's job and floor ran next to each other, so their ratio is
    # the figure least moved by a drift of the machine between rounds.
    ratios = [j / b for j, b in zip(job, base)]
    print(f"dbupdate / floor:    {job_median / floor_median:.3f} (of the medians); median of the rounds' ratios "
          f"{statistics.median(ratios):.3f} (rounds: {', '.join(f'{r:.3f}' for r in ratios)})")


if __name__ == "__main__":
    main(sys.argv)
