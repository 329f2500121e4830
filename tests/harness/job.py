"""Runs the real dbupdate binary for end-to-end tests.

The binary's path comes from DBUPDATE_BINARY (set by CTest). Each run gets a
fresh working directory holding the .env text given, and an environment
built from scratch, so that nothing of the runner's own environment leaks in.
"""

import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass


@dataclass
class JobResult:
    stdout: bytes
    stderr: bytes
    status: int


def binary() -> str:
    return os.environ["DBUPDATE_BINARY"]


def base_environment(**extra: str) -> dict:
    """A minimal environment: PATH, TZ=UTC unless given, and `extra`."""
    env = {"PATH": "/usr/bin:/bin", "TZ": ""}
    env.update(extra)
    return env


def run_job(dotenv, env=None, args=(), timeout=120, stdin=subprocess.DEVNULL,
            stderr=subprocess.PIPE, workdir=None) -> JobResult:
    """Runs dbupdate in a new directory. `dotenv` is the .env text, or None
    for no .env file at all."""
    owned = workdir is None
    workdir = workdir or tempfile.mkdtemp(prefix="dbupdate-e2e-")
    try:
        if dotenv is not None:
            with open(os.path.join(workdir, ".env"), "w", encoding="utf-8", newline="") as f:
                f.write(dotenv)
        proc = subprocess.run([binary(), *args], cwd=workdir, env=env or base_environment(),
                              stdin=stdin, stdout=subprocess.PIPE, stderr=stderr,
                              timeout=timeout, start_new_session=True)
        return JobResult(proc.stdout, proc.stderr or b"", proc.returncode)
    finally:
        if owned:
            shutil.rmtree(workdir, ignore_errors=True)


FATAL_STAMP = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
