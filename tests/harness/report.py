# SPDX-License-Identifier: Apache-2.0
"""The PASS/FAIL lines of the opt-in checks of the package and the image
(deploy/image/image-check), and the logged steps of the setup of the
package's checks (deploy/autopkgtest-check, deploy/piuparts-check)."""

import subprocess


class Report:
    def __init__(self):
        self.passes = 0
        self.failures = 0

    def check(self, name: str, ok: bool, detail: str = "") -> bool:
        if ok:
            self.passes += 1
            print(f"PASS {name}" + (f" ({detail})" if detail else ""), flush=True)
        else:
            self.failures += 1
            print(f"FAIL {name}" + (f": {detail}" if detail else ""), flush=True)
        return ok

    @staticmethod
    def info(text: str):
        print(f"     {text}", flush=True)

    @staticmethod
    def section(title: str):
        print(f"\n== {title}", flush=True)


class SetupError(Exception):
    """What the check needs could not be made; reported as the failed
    "setup" check."""


def step(what: str, cmd, log: str, **kw):
    """Runs one setup command with its output in `log`; SetupError with the
    log's last lines when it fails."""
    print(f"{what} (log: {log}) ...", flush=True)
    with open(log, "w", encoding="utf-8") as out:
        status = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw).returncode
    if status != 0:
        with open(log, encoding="utf-8", errors="replace") as f:
            tail = "".join(f.readlines()[-20:])
        raise SetupError(f"{what} failed (status {status}):\n{tail}")
