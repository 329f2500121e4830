# SPDX-License-Identifier: Apache-2.0
"""Time and peak memory of whole runs whose trusted roots come from one large
SSL_CERT_FILE that serves both the MySQL connection and the feed.

    bench/trust/run [--roots N,N...] [--rounds N] [--make-roots PATH] BINARY...

For each count of roots (default 5,000 and 20,000), a bundle of that many
generated self-signed roots (build/bench/make_roots) followed by the private
TLS MariaDB's test CA and the feed stand-in's test CA is SSL_CERT_FILE; the
MySQL connection runs under ssl-mode=verify-identity without ssl-ca, so it
verifies against that bundle too, as the feed does. Each BINARY (a dbupdate
of any version: the figures of two builds side by side) makes a complete run
of ten domains under /usr/bin/time; rounds alternate the binaries, and the
medians of the wall time and of the peak resident set size are printed, with
a run of the bundle of the two test CAs alone as the baseline.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from harness import domains, feed, job, mariadb

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TLS_SERVER = os.path.join(ROOT, "tests", "fixtures", "mariadb_tls_server.py")
MIB = 1024 * 1024


def measured_run(binary, env, workdir):
    report = os.path.join(workdir, "peak-kib")
    start = time.monotonic()
    result = job.run_job("", env=env, program="/usr/bin/time", args=["-f", "%M", "-o", report, binary],
                         timeout=600)
    seconds = time.monotonic() - start
    if result.status != 0:
        sys.exit(f"{binary}: status {result.status}:\n{result.stderr.decode('utf-8', 'replace')[-2000:]}")
    with open(report, encoding="ascii") as f:
        return seconds, int(f.read().split()[-1]) * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--roots", type=lambda text: [int(n) for n in text.split(",")], default=[5000, 20000])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--make-roots", default=os.path.join(ROOT, "build", "bench", "make_roots"))
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in args.binaries]
    for path in [*binaries, args.make_roots]:
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build it first")

    os.environ["DBUPDATE_TEST_MARIADB"] = "mariadb-tls"
    with tempfile.TemporaryDirectory(prefix="dbupdate-bench-trust-") as scratch, \
            mariadb.ThrowawayServer(os.path.join(scratch, "servers"), name="mariadb-tls", script=TLS_SERVER):
        db = mariadb.create_test_database("trust_bench", password="trust-bench")
        mariadb.admin_sql(f"ALTER USER {mariadb.sql_literal(db.user)}@'%' REQUIRE SSL;")
        listed = domains.generated(10)
        with feed.Service(feed.domain_plan(listed)) as service:
            test_cas = b""
            for ca in (mariadb.info()["ca"], service.ca_file):
                with open(ca, "rb") as f:
                    test_cas += f.read()
            rows = []
            for count in [0, *args.roots]:
                bundle = os.path.join(scratch, f"roots-{count}.pem")
                subprocess.run([args.make_roots, str(count), bundle], check=True)
                with open(bundle, "ab") as f:
                    f.write(test_cas)
                env = service.environment(**dict(db.settings, DB_HOST="localhost",
                                                 DATABASE=db.name + "?ssl-mode=verify-identity"),
                                          SSL_CERT_FILE=bundle)
                figures = {b: [] for b in binaries}
                for _ in range(args.rounds):
                    for binary in binaries:
                        figures[binary].append(measured_run(binary, env, scratch))
                for binary in binaries:
                    seconds = statistics.median(s for s, _ in figures[binary])
                    peak = statistics.median(p for _, p in figures[binary])
                    rows.append((count, os.path.getsize(bundle), binary, seconds, peak))
    print(f"{'roots':>6} | {'bundle':>9} | {'wall time':>9} | {'peak RSS':>9} | binary")
    for count, size, binary, seconds, peak in rows:
        print(f"{count:>6} | {size / MIB:>5.1f} MiB | {seconds:>7.2f} s | {peak / MIB:>5.1f} MiB | {binary}")


if __name__ == "__main__":
    main()
