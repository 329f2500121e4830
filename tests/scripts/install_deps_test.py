# SPDX-License-Identifier: Apache-2.0
"""scripts/install-deps --list: the build and test groups as Debian's
control files give them, and the groups of scripts/packages."""

import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("DBUPDATE_SOURCE_DIR",
                        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

# Continuation lines, a comment inside a field, alternatives, versions,
# architectures and profiles, a field right after another, the binary
# stanza's Depends (not a build dependency); a test's Depends that test.txt
# leaves out as the testbed's alone.
CONTROL = """\
Source: demo
Build-Depends: debhelper-compat (= 13),
               cmake (>= 3.25) [amd64 arm64],
# libold-dev,
               libnew-dev | libold-dev,
               libgtest-dev <!nocheck>,
Build-Depends-Indep: scdoc
Standards-Version: 4.6.2

Package: demo
Depends: ${misc:Depends}, libruntime1
"""
TESTS_CONTROL = """\
Tests: one
Depends: demo, mariadb-server,
 python3-h2
Restrictions: needs-root

Test-Command: true
Depends: @, openssl, exim4-daemon-light
"""


class InstallDepsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="install-deps-test-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        os.makedirs(os.path.join(self.root, "scripts", "packages"))
        os.makedirs(os.path.join(self.root, "debian", "tests"))
        shutil.copy(os.path.join(SOURCE, "scripts", "install-deps"), os.path.join(self.root, "scripts"))
        files = {"debian/control": CONTROL, "debian/tests/control": TESTS_CONTROL,
                 "scripts/packages/test.txt": "# frameworks\nlibgmock-dev\n\n# the testbed's alone\n-exim4-daemon-light\n",
                 "scripts/packages/demo.txt": "mariadb-client\n"}
        for name, text in files.items():
            with open(os.path.join(self.root, name), "w", encoding="utf-8") as f:
                f.write(text)

    def listed(self, *groups):
        return subprocess.run([os.path.join(self.root, "scripts", "install-deps"), "--list", *groups],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)

    def test_groups_list_their_packages(self):
        cases = [
            (["build"], ["build-essential", "cmake", "debhelper-compat", "libgtest-dev", "libnew-dev", "scdoc"]),
            (["test"], ["libgmock-dev", "mariadb-server", "openssl", "python3-h2"]),
            (["demo"], ["mariadb-client"]),
            ([], ["build-essential", "cmake", "debhelper-compat", "libgmock-dev", "libgtest-dev", "libnew-dev",
                  "mariadb-client", "mariadb-server", "openssl", "python3-h2", "scdoc"]),
        ]
        for groups, wanted in cases:
            with self.subTest(groups=groups):
                result = self.listed(*groups)
                self.assertEqual((result.returncode, result.stdout.split()), (0, wanted), result.stderr)

    def test_an_unknown_group_is_refused(self):
        result = self.listed("build", "nothing")
        self.assertEqual((result.returncode, result.stdout), (2, ""))
        self.assertIn("no package group 'nothing'", result.stderr)


if __name__ == "__main__":
    unittest.main()
