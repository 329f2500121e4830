# SPDX-License-Identifier: Apache-2.0
"""`cmake --install` under a prefix chosen at install time: the units it
installs run the binary and the helper scripts installed beside them, at
that prefix, and every other path in them stays as shipped."""

import os
import re
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["DBUPDATE_BUILD_DIR"]
UNITS = ("dbupdate.service", "dbupdate.timer", "dbupdate-scheduled.service", "dbupdate-failure-notice@.service",
         "dbupdate-check.service")
SHIPPED = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "deploy")


def shipped_path(name: str) -> str:
    """Where a unit is as the package ships it: in deploy/, or for the
    check's unit, written by the build."""
    if name == "dbupdate-check.service":
        return os.path.join(BUILD_DIR, "deploy", name)
    return os.path.join(SHIPPED, name)


def exec_paths(text: str) -> list:
    """The programs that a unit's Exec*= lines run (prefixes dropped)."""
    return [m.group(1) for m in re.finditer(r"^Exec\w+=[-!+@:]*(\S+)", text, re.MULTILINE)]


class InstallUnderAPrefix(unittest.TestCase):
    def test_units_call_the_programs_installed_under_the_prefix(self):
        for prefix in ("/usr/local", "/opt/dbupdate"):
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory(prefix="dbupdate-install-") as dest:
                subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True,
                               env={**os.environ, "DESTDIR": dest}, stdout=subprocess.DEVNULL)
                unit_dir = os.path.join(dest + prefix, "lib", "systemd", "system")
                programs = []
                for name in UNITS:
                    with open(os.path.join(unit_dir, name), encoding="utf-8") as f:
                        installed = f.read()
                    with open(shipped_path(name), encoding="utf-8") as f:
                        shipped = f.read()
                    programs += exec_paths(installed)
                    # Only the paths under /usr change, line by line.
                    pairs = list(zip(shipped.splitlines(), installed.splitlines()))
                    self.assertEqual(len(installed.splitlines()), len(shipped.splitlines()), name)
                    self.assertEqual([a for a, b in pairs if a != b],
                                     [b.replace(prefix + "/", "/usr/") for a, b in pairs if a != b], name)
                self.assertEqual(sorted(set(programs)), sorted(f"{prefix}/{p}" for p in (
                    "bin/dbupdate", "libexec/dbupdate/run-metrics", "libexec/dbupdate/failure-notice",
                    "libexec/dbupdate/readable-files", "libexec/dbupdate/scheduled-run")))
                # run-metrics runs the file writer from its own directory.
                for program in programs + [f"{prefix}/libexec/dbupdate/metrics-file"]:
                    self.assertTrue(os.access(dest + program, os.X_OK), program)


if __name__ == "__main__":
    unittest.main()
