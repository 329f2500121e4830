#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Runs the interop rows against the real binary, when asked:

    DBUPDATE_INTEROP_CHECK=1 DBUPDATE_BINARY=build/dbupdate tests/python tests/interop/check.py

Exits 77 (skipped) unless DBUPDATE_INTEROP_CHECK=1, and 1 when not run as
root: it makes chroots, a network and mount namespace, and starts servers as
their own accounts. Installs the interop package group
(scripts/packages/interop.txt) when something of it is missing, and says
what could not be installed. Makes (or takes from /var/tmp/dbupdate-interop)
a chroot of the unstable suite for MySQL and one for MariaDB, then runs
every row inside a namespace of its own (`unshare --net --mount`): the
servers, nginx, squid and the job see only that namespace's loopback and
its hosts file, and everything started there is stopped again, also when
a row fails. Prints the versions it ran, then one PASS/FAIL line a row;
exits 1 when a row failed.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import traceback

from harness import opt_in

INSIDE = "--inside-namespace"


def main(argv) -> int:
    if argv[1:] == [INSIDE]:
        return inside()
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    status = opt_in.gate("interop check", "DBUPDATE_INTEROP_CHECK", group="interop",
                         root="it makes chroots and a network namespace, and starts servers as their accounts")
    if status is not None:
        return status
    from interop import chroots
    try:
        chroots.remove_stale(tempfile.gettempdir())  # the scratch directories of inside()
        for name in chroots.PACKAGES:
            chroots.make(name)
    except RuntimeError as error:
        print(f"FAIL setup: {error}")
        return 1
    # The rows run in a namespace of their own; the chroots, made above with
    # the network, are all they need from outside.
    return subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "--",
                           sys.executable, os.path.abspath(__file__), INSIDE],
                          stdin=subprocess.DEVNULL, check=False).returncode


def inside() -> int:
    from harness import domains, feed
    from interop import chroots, databases, namespace, proxies
    from interop.rows import print_table

    scratch = tempfile.mkdtemp(prefix=f"{chroots.STATE_PREFIX}{os.getpid()}-")
    os.chmod(scratch, 0o755)  # nginx's worker reads the feed's files under it
    os.environ["DBUPDATE_TEST_SERVERS_DIR"] = os.path.join(scratch, "servers")
    feed_domains = domains.generated(20)
    verdicts, versions, started = [], [], []

    def run(target, rows):
        for row in rows:
            verdict = row.run(target)
            verdicts.append(verdict)
            print(f"{verdict.line()} ({verdict.outcome}; table: {verdict.table})", flush=True)

    try:
        namespace.enter(scratch)
        cert_dir = feed.cert_dir()
        slow_plan = feed.domain_plan(feed_domains)
        slow_plan["/v2/all"][0]["delay"] = 3
        with feed.Service(feed.domain_plan(feed_domains)) as service, feed.Service(slow_plan) as slow:
            environment = lambda: dict(service.settings())  # noqa: E731

            for kind in (databases.MySQL, databases.MariaDB):
                target = kind(scratch, environment, feed_domains)
                started.append(target)
                target.slow_feed = slow.settings()
                target.prepare()
                databases.write_ca_bundle(target, service.ca_file)
                versions.append(target.versions())
                for rows in target.row_groups():
                    run(target, rows)
                if kind is databases.MySQL:
                    target.stop()
            writer = target  # MariaDB: the web rows write to it

        site = proxies.Web(scratch, cert_dir, feed_domains)
        started.append(site)
        site.start()
        versions += site.versions()
        writer.environment = lambda: {"SSL_CERT_FILE": site.ca_file}
        run(writer, proxies.rows(site, writer.label))
    except Exception:  # noqa: BLE001  the setup's failure is the check's, with what it left to show
        traceback.print_exc()
        for target in started:
            tail = getattr(getattr(target, "server", None), "log_tail", None)
            if tail:
                print(f"--- {target.label}: server log\n{tail()}", flush=True)
        print("FAIL setup: see above", flush=True)
        verdicts.append(None)
    finally:
        for target in reversed(started):
            target.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    shown = [v for v in verdicts if v is not None]
    if shown:
        print_table(shown, versions)
    return 0 if all(v is not None and v.ok for v in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
