# SPDX-License-Identifier: Apache-2.0
"""One local run of the real binary outside CTest: a throwaway MariaDB
holding the table of deploy/schema.sql, a scratch working directory whose
.env names that database and the local feed stand-in, and the stand-in
itself. scripts/demo and the benchmarks run the job this way; the pieces are
the ones the end-to-end tests use (harness.mariadb, harness.feed, harness.job).

    with local.LocalRun("pace", server_options=["--innodb-flush-log-at-trx-commit=0"]) as setup:
        with setup.feed(domains) as service:
            result = setup.run(binary, service)   # a harness.job.JobResult
        setup.reset_table()

Run with tests/ on PYTHONPATH, as every entry point of the project does.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile

from harness import feed, job, mariadb


class LocalRun:
    """Everything under one scratch directory, removed again on exit."""

    def __init__(self, hint: str, password: str = "local", server_options=(), unique_domain: bool = False):
        self.hint = hint
        self.password = password
        self.server_options = list(server_options)
        self.unique_domain = unique_domain
        self.scratch = None
        self.workdir = None
        self.server = None
        self.db = None

    def __enter__(self):
        self.scratch = tempfile.mkdtemp(prefix=f"dbupdate-{self.hint}-")
        try:
            self.workdir = os.path.join(self.scratch, "work")
            os.makedirs(self.workdir)
            self.server = mariadb.ThrowawayServer(os.path.join(self.scratch, "servers"), self.server_options)
            self.server.__enter__()
            self.db = mariadb.create_test_database(self.hint, password=self.password,
                                                   unique_domain=self.unique_domain)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.server is not None:
            self.server.__exit__()
            self.server = None
        shutil.rmtree(self.scratch, ignore_errors=True)

    @property
    def mariadb_dir(self) -> str:
        return self.server.directory

    def feed(self, domains, h2: bool = False, gzip: bool = False) -> feed.Service:
        """The local feed stand-in listing `domains` (start it with `with`)."""
        return feed.Service(feed.domain_plan(domains, gzip=gzip), h2=h2)

    def dotenv(self, service: feed.Service, comment: str = None) -> str:
        """The .env of a run: the five database settings, then the proxy and
        the test CA through which the job reaches `service`."""
        proxy = service.settings()
        return job.dotenv_text({**self.db.settings, "HTTPS_PROXY": proxy["HTTPS_PROXY"],
                                "SSL_CERT_FILE": proxy["SSL_CERT_FILE"]}, comment)

    def run(self, binary: str, service: feed.Service, env: dict = None, **options) -> job.JobResult:
        """Runs `binary` in the working directory with a fresh .env for
        `service`; `options` are those of harness.job.run_job."""
        job.write_dotenv(self.workdir, self.dotenv(service, options.pop("comment", None)))
        return job.run_job(None, env=env or job.base_environment(), workdir=self.workdir,
                           program=os.path.abspath(binary), **options)

    def reset_table(self):
        """Back to an empty `phish` whose numbering starts at 1, so that every
        run starts from the same table."""
        mariadb.admin_sql("TRUNCATE TABLE phish;", self.db.name)

    def row_count(self) -> int:
        return int(mariadb.admin_sql("SELECT COUNT(*) FROM phish;", self.db.name)[0][0])


def main(argv) -> int:
    """python3 -m harness.local [--server-option=OPTION]... -- COMMAND...

    Runs COMMAND with the five database settings of a fresh throwaway
    database in its environment, then stops the server."""
    if "--" not in argv:
        print(main.__doc__, file=sys.stderr)
        return 2
    split = argv.index("--")
    options = [a.removeprefix("--server-option=") for a in argv[:split] if a.startswith("--server-option=")]
    command = argv[split + 1:]
    if not command or len(options) != split:
        print(main.__doc__, file=sys.stderr)
        return 2
    with LocalRun("bench", password="bench-pw", server_options=options) as setup:
        return subprocess.run(command, env={**os.environ, **setup.db.settings}, check=False).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
