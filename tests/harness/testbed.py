# SPDX-License-Identifier: Apache-2.0
"""What the tests of the installed package (debian/tests) share on the
testbed, as root under its own systemd: running a command, writing a file
as the operator puts it, reading a unit's properties and a run's journal
records, and the failure notices that followed."""

import contextlib
import grp
import json
import os
import pwd
import socket
import subprocess
import threading
import time

from harness import feed, metrics
from harness.local import LocalRun

SERVICE = "dbupdate.service"
CHECK_SERVICE = "dbupdate-check.service"
SCHEDULED = "dbupdate-scheduled.service"
TIMER = "dbupdate.timer"
UNIT_DIR = "/lib/systemd/system"
SETTINGS = "/etc/dbupdate/dbupdate.env"
NOTICE_TEMPLATE = "dbupdate-failure-notice@.service"
NOTICE_PREFIX = "dbupdate-failure-notice@"
# The notice that the retries of a scheduled run are over (OnFailure= of SCHEDULED).
LAST_NOTICE = NOTICE_PREFIX + SCHEDULED + ".service"
TLS_GROUP = "dbupdate-tls"
# The feed stand-in's CA, where dbupdate(1) puts a file the settings name.
FEED_CA = "/etc/dbupdate/feed-ca.pem"
FEED_ERROR = 'Get "https://feed.tidewatch.example/v2/dbsize": '
# A record a log watcher alerts on: err or more urgent.
ALERT_PRIORITY = 3


def run(*argv, check: bool = False, input_text: str = None) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, text=True, check=check, input=input_text,
                          stdin=None if input_text is not None else subprocess.DEVNULL)


def write(path: str, text: str, mode: int, owner: int = 0, group: int = None):
    """Writes `path` (making its directory) with that owner, group and mode."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chown(path, owner, owner if group is None else group)
    os.chmod(path, mode)


def write_tls_file(path: str, text: str):
    """A file the settings name, where dbupdate(1) puts it: root, group
    dbupdate-tls, 0640."""
    write(path, text, 0o640, group=grp.getgrnam(TLS_GROUP).gr_gid)


def ensure_user(name: str, *useradd):
    """A local user of that name, made by useradd with those options
    unless it is there already."""
    try:
        pwd.getpwnam(name)
    except KeyError:
        run("useradd", *useradd, name, check=True)


def settings_text(settings: dict, **changed) -> str:
    """The settings file as an operator writes it (env.example): each value
    in single quotes."""
    values = {**settings, **changed}
    return "".join(f"{name}='{values[name]}'\n" for name in ("DB_USER", "DB_PASS", "DB_HOST", "DB_PORT",
                                                            "DATABASE"))


class Stage:
    """What a test of the installed units stands on: a private MariaDB
    (`local`, a LocalRun) and the feed stand-in serving `listed`
    (`service`); the operator's settings for that database in SETTINGS,
    root's alone, as an operator writes them; the stand-in's CA in FEED_CA;
    and the node exporter's textfile directory, which its package would
    make. The settings, the CA and the servers go at the end."""

    def __init__(self, hint: str, password: str, listed: list):
        self.hint, self.password, self.listed = hint, password, listed
        self.stack = contextlib.ExitStack()

    def __enter__(self):
        with self.stack as stack:
            self.local = stack.enter_context(LocalRun(self.hint, password=self.password))
            self.service = stack.enter_context(feed.Service(feed.domain_plan(self.listed)))
            stack.callback(remove_if_there, SETTINGS, FEED_CA)
            write(SETTINGS, settings_text(self.local.db.settings), 0o600)
            with open(self.service.ca_file, encoding="ascii") as f:
                write_tls_file(FEED_CA, f.read())
            os.makedirs(os.path.dirname(metrics.FILE), mode=0o755, exist_ok=True)
            self.stack = stack.pop_all()
        return self

    def __exit__(self, *exc):
        self.stack.close()


def remove_if_there(*paths):
    for path in paths:
        if os.path.lexists(path):
            os.remove(path)


def closed_port() -> int:
    """A loopback port that nothing listens on: connecting is refused."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def daemon_reload():
    run("systemctl", "daemon-reload", check=True)


def show(unit: str, *props) -> dict:
    out = run("systemctl", "show", unit, *(f"--property={p}" for p in props), check=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def cursor() -> str:
    return run("journalctl", "-n", "0", "--show-cursor", check=True).stdout.strip().rpartition("cursor: ")[2]


def message(record: dict) -> str:
    text = record.get("MESSAGE", "")
    return text if isinstance(text, str) else bytes(text).decode("utf-8", "replace")


def records(*matches, after: str = None) -> list:
    """The journal's records (as dicts) that match, after the cursor
    `after` if given."""
    run("journalctl", "--sync")
    argv = ["journalctl", "--no-pager", "-o", "json", *((f"--after-cursor={after}",) if after else ()), *matches]
    return [json.loads(line) for line in run(*argv).stdout.splitlines()]


def unit_of(record: dict) -> str:
    """The unit a record is of: the one it names if the service manager
    wrote it, else the one journald found its sender in."""
    return (record.get("UNIT") if record.get("_PID") == "1" else record.get("_SYSTEMD_UNIT")) or ""


def realtime(record: dict) -> float:
    return int(record["__REALTIME_TIMESTAMP"]) / 1e6


def priority(record: dict) -> int:
    return int(record.get("PRIORITY", 6))


def invocation_of(record: dict) -> str:
    return record.get("INVOCATION_ID" if record.get("_PID") == "1" else "_SYSTEMD_INVOCATION_ID", "")


def runs_of(found: list, unit: str) -> list:
    """The runs of `unit` among the records, in order: (invocation ID, its
    records)."""
    runs = {}
    for record in found:
        if unit_of(record) == unit and invocation_of(record):
            runs.setdefault(invocation_of(record), []).append(record)
    return list(runs.items())


def job_runs(found: list) -> list:
    """The runs of the job's unit in which the job itself wrote something
    (those that got as far as the program)."""
    return [(inv, rs) for inv, rs in runs_of(found, SERVICE)
            if any(r.get("_PID") != "1" and r.get("SYSLOG_IDENTIFIER") == "dbupdate" for r in rs)]


def run_end(run_records: list) -> float:
    """When a run had ended: the service manager's record of its result."""
    ends = [realtime(r) for r in run_records if r.get("_PID") == "1" and "Failed with result" in message(r)]
    return ends[0] if ends else realtime(run_records[-1])


def wait_settled(pause: float, timeout: float = 300) -> dict:
    """Waits until the job's unit and the scheduled run have stopped for
    good (failed or inactive, no job queued, and still so after `pause`,
    longer than the one before a retry); the job's unit's state."""
    deadline = time.monotonic() + timeout
    calm_since = None
    while time.monotonic() < deadline:
        state = show(SERVICE, "ActiveState", "SubState", "Result", "ExecMainStatus")
        chain = show(SCHEDULED, "ActiveState")
        jobs = run("systemctl", "list-jobs", "--no-legend", "dbupdate*").stdout.strip()
        if state["ActiveState"] in ("failed", "inactive") and chain["ActiveState"] != "activating" and not jobs:
            calm_since = calm_since or time.monotonic()
            if time.monotonic() - calm_since > pause:
                return state
        else:
            calm_since = None
        time.sleep(0.5)
    raise AssertionError(f"{SERVICE} did not settle within {timeout:.0f}s")


def processes_running(command: str) -> list:
    """The PIDs of the processes whose command line is `command` (its words
    separated by spaces)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if b" ".join(w for w in words if w).decode("utf-8", "replace") == command:
            found.append(int(pid))
    return found


def mailbox(user: str) -> list:
    """The mails in the local user's mailbox, oldest first."""
    try:
        with open(f"/var/mail/{user}", encoding="utf-8", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    return ("\n" + text).split("\nFrom ")[1:]


class FeedGate:
    """A loopback port to name as the unit's HTTPS_PROXY. Closed, a connect
    is refused: the feed is unreachable. Open, each connection is forwarded
    to the port `target_port` (the feed stand-in's proxy)."""

    def __init__(self, target_port: int):
        self.target_port = target_port
        self.port = closed_port()
        self.listener = None
        self.thread = None
        self.connections = []
        self.lock = threading.Lock()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def open(self):
        if self.listener is not None:
            return
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(16)
        listener.settimeout(0.2)
        self.listener = listener
        self.thread = threading.Thread(target=self._accept, args=(listener,), daemon=True)
        self.thread.start()

    def close(self):
        listener, self.listener = self.listener, None
        if listener is None:
            return
        self.thread.join()
        listener.close()
        with self.lock:
            for conn in self.connections:
                with contextlib.suppress(OSError):
                    conn.close()
            self.connections.clear()

    def _accept(self, listener):
        while self.listener is listener:
            try:
                client, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.connections += [client, upstream]
            for src, dst in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(src, dst), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        with contextlib.suppress(OSError):
            while data := src.recv(65536):
                dst.sendall(data)
        with contextlib.suppress(OSError):
            dst.shutdown(socket.SHUT_WR)


def run_records(after: str, unit: str = SERVICE) -> tuple:
    """The invocation ID of the unit's one run since the cursor `after`
    (None without one), and the records its own processes wrote."""
    ids = {r.get("_SYSTEMD_INVOCATION_ID") for r in records(f"_SYSTEMD_UNIT={unit}", after=after)} - {None}
    assert len(ids) <= 1, f"{len(ids)} runs of {unit} since the cursor"
    if not ids:
        return None, []
    # All of that run's records, by its ID: reading on from the cursor with
    # a match has missed a step's first line on the podman testbed, which
    # the run's ID finds.
    invocation = ids.pop()
    return invocation, records(f"_SYSTEMD_INVOCATION_ID={invocation}")


def journal(after: str, unit: str = SERVICE) -> tuple:
    """The invocation ID of the unit's run since the cursor `after`, and the
    lines it wrote."""
    invocation, found = run_records(after, unit)
    return invocation, "\n".join(map(message, found))


def notices_in(found: list) -> dict:
    """The failure notices among the records: unit name -> its records
    (systemd's and its own)."""
    by_unit = {}
    for record in found:
        unit = unit_of(record)
        if unit.startswith(NOTICE_PREFIX):
            by_unit.setdefault(unit, []).append(record)
    return by_unit


def notices(after: str) -> dict:
    """The failure notices since the cursor `after`."""
    return notices_in(records(after=after))


def notices_ended(after: str, timeout: float = 60) -> dict:
    """notices(after), once none of them is running any more."""
    deadline = time.monotonic() + timeout
    while True:
        active = run("systemctl", "list-units", "--no-legend", "--plain", "--state=activating,active",
                     f"{NOTICE_PREFIX}*").stdout.strip()
        if not active or time.monotonic() > deadline:
            return notices(after)
        time.sleep(0.5)


def require_mount_sandbox():
    """Fails unless the testbed gives units their mount sandbox: without /
    shared before init, systemd gives a unit without PrivateUsers= none,
    silently, and the failure notice's would go untested."""
    probe = run("systemd-run", "--wait", "--pipe", "--quiet", "--property=ProtectSystem=strict",
                "touch", "/etc/autopkgtest-probe")
    if probe.returncode == 0:
        os.remove("/etc/autopkgtest-probe")
        raise AssertionError("a unit with ProtectSystem=strict wrote to /etc: this testbed gives units "
                             "no mount sandbox (is / shared before init?)")
