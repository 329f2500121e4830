# SPDX-License-Identifier: Apache-2.0
"""Runs dbupdate once against a private MariaDB and a local feed stand-in.

    tests/python scripts/local_run.py BINARY [COUNT]

Called by scripts/demo. It starts a throwaway MariaDB on a free loopback port
with the table of deploy/schema.sql, serves COUNT generated domains from a
local TLS server that plays the feed host, reached through a local CONNECT
proxy with a generated test CA, writes a .env into a temporary working
directory and runs the real binary there with this terminal as its standard
output and error. Afterwards it says again what it set up (the job clears
the screen when it starts), shows what the table holds, then stops every
server and removes every file it made.
"""

import contextlib
import os
import signal
import sys

from harness import domains, feed, mariadb
from harness.local import LocalRun


def terminate_on_signals():
    def stop(signum, frame):
        raise KeyboardInterrupt
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)


def say(*text):
    print(*text, flush=True)


def explain(setup, count: int) -> str:
    """What this run is, said before the job runs and again after it."""
    return (f"MariaDB runs in {setup.mariadb_dir}.\n"
            f"Serving {count} generated domains from a LOCAL STAND-IN for {feed.FEED_HOST} "
            "(a TLS server with a test CA, reached through a local CONNECT proxy).\n"
            "The real feed and a real MySQL server are not contacted.\n")


def main(argv):
    binary = os.path.abspath(argv[1])
    count = int(argv[2]) if len(argv) > 2 else 3000
    terminate_on_signals()
    stack = contextlib.ExitStack()
    status = 1
    try:
        say("Starting a throwaway MariaDB ...")
        setup = stack.enter_context(LocalRun("local", password="local-run:p@ss/word"))
        listed = domains.generated(count)
        service = stack.enter_context(setup.feed(listed, h2=True, gzip=True))
        explanation = explain(setup, len(listed))
        say(explanation)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for name in ("TERM", "TZ", "LANG"):
            if name in os.environ:
                env[name] = os.environ[name]
        result = setup.run(binary, service, env=env, stdin=None, stdout=None, stderr=None, timeout=None,
                           new_session=False, comment="Written by scripts/demo for one local run.")
        status = result.status
        # The job clears the screen first, so what was said before it ran has
        # gone from view.
        say("\n" + explanation)
        say(f"dbupdate exited with status {status}; table phish now holds {setup.row_count()} rows. "
            "The first five:")
        for row in mariadb.admin_sql("SELECT id, Domain, COALESCE(Reporter, ''), COALESCE(Evidence, '') "
                                     "FROM phish ORDER BY id LIMIT 5;", database=setup.db.name):
            say("  " + " | ".join(field.decode("utf-8", "replace") for field in row))
    except KeyboardInterrupt:
        say("\nInterrupted; cleaning up.")
        status = 130
    finally:
        # A second Ctrl-C must not leave a server or a file behind.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        stack.close()
        say("Stopped the local servers and removed their files.")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
