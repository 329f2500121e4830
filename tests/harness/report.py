# SPDX-License-Identifier: Apache-2.0
"""The PASS/FAIL lines of the opt-in checks of the package and the image
(deploy/container-check, deploy/image/image-check)."""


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
