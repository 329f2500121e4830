# SPDX-License-Identifier: Apache-2.0
"""Runs the real dbupdate binary for end-to-end tests.

The binary's path comes from DBUPDATE_BINARY (set by CTest). Each run gets a
fresh working directory holding the .env text given, and an environment
built from scratch, so that nothing of the runner's own environment leaks in.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass


@dataclass
class JobResult:
    stdout: bytes
    stderr: bytes
    status: int
    seconds: float = 0.0  # wall time of the process, from start to exit


def binary() -> str:
    return os.environ["DBUPDATE_BINARY"]


def sanitized() -> bool:
    """Whether the binary runs under a sanitizer, whose shadow memory does not
    fit under an address-space limit and whose own allocations (redzones,
    quarantine) swell the resident size."""
    linked = subprocess.run(["ldd", binary()], stdout=subprocess.PIPE, check=False).stdout
    return re.search(rb"lib[alt]san\.so", linked) is not None


def base_environment(**extra: str) -> dict:
    """A minimal environment: PATH, TZ=UTC unless given, and `extra`."""
    env = {"PATH": "/usr/bin:/bin", "TZ": ""}
    env.update(extra)
    return env


def dotenv_text(settings: dict, comment: str = None) -> str:
    """A .env file setting each of `settings` in single quotes."""
    lines = [f"# {comment}"] if comment else []
    for name, value in settings.items():
        if "'" in value or "\n" in value:
            raise ValueError(f"{name}: a value for .env may hold no quote or line feed")
        lines.append(f"{name}='{value}'")
    return "\n".join(lines) + "\n"


def write_dotenv(workdir: str, text: str):
    """Writes `text` as workdir/.env, readable by its owner only."""
    path = os.path.join(workdir, ".env")
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.chmod(path, 0o600)


def run_job(dotenv, env=None, args=(), timeout=120, stdin=subprocess.DEVNULL,
            stderr=subprocess.PIPE, workdir=None, stdout=subprocess.PIPE, program=None,
            new_session=True) -> JobResult:
    """Runs dbupdate in a new directory (or in `workdir`). `dotenv` is the
    .env text, or None for no .env file at all (or the one `workdir` holds).
    `program` runs instead of the binary, with `args` (a wrapper such as
    /usr/bin/time); `new_session=False` keeps the job in this terminal's
    session, for a run that a person watches."""
    owned = workdir is None
    workdir = workdir or tempfile.mkdtemp(prefix="dbupdate-e2e-")
    try:
        if dotenv is not None:
            write_dotenv(workdir, dotenv)
        start = time.monotonic()
        proc = subprocess.run([program or binary(), *args], cwd=workdir, env=env or base_environment(),
                              stdin=stdin, stdout=stdout, stderr=stderr,
                              timeout=timeout, start_new_session=new_session)
        seconds = time.monotonic() - start
        return JobResult(proc.stdout or b"", proc.stderr or b"", proc.returncode, seconds)
    finally:
        if owned:
            shutil.rmtree(workdir, ignore_errors=True)


def run_job_measured(dotenv, args=(), **options):
    """As run_job, under GNU time (/usr/bin/time): the result and the job's
    own peak resident set size in KiB."""
    with tempfile.TemporaryDirectory(prefix="dbupdate-peak-") as scratch:
        report = os.path.join(scratch, "peak-kib")
        result = run_job(dotenv, program="/usr/bin/time", args=["-f", "%M", "-o", report, binary(), *args],
                         **options)
        with open(report, encoding="ascii") as f:
            # GNU time puts "Command exited with non-zero status N" first.
            return result, int(f.read().split()[-1])


FATAL_STAMP = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
