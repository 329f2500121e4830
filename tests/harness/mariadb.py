# SPDX-License-Identifier: Apache-2.0
"""The private MariaDB test server, as the tests see it.

The server is started by the CTest fixture `mariadb`
(tests/fixtures/mariadb_server.py), which writes its connection facts to
$DBUPDATE_TEST_SERVERS_DIR/mariadb/info.json. Statements run as the admin
through Debian's `mariadb` client; values that must be compared byte for byte
are fetched as hex (see `phish_rows`).

    from harness import mariadb
    db = mariadb.create_test_database("store_e2e", password="p:@/()?")
    env = db.settings          # DB_USER, DB_PASS, DB_HOST, DB_PORT, DATABASE
    rows = mariadb.phish_rows(db.name)
    db.drop()

The `phish` table is always the one of deploy/schema.sql. Outside CTest,
`ThrowawayServer` starts a server of its own in a scratch directory and points
this module at it.
"""

import itertools
import json
import os
import secrets
import subprocess
import sys
from dataclasses import dataclass, field

CLIENT = "/usr/bin/mariadb"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCHEMA = os.path.join(ROOT, "deploy", "schema.sql")
SERVER_SCRIPT = os.path.join(ROOT, "tests", "fixtures", "mariadb_server.py")

_counter = itertools.count(1)


def info() -> dict:
    """The server's facts: host, port, socket, admin_user, admin_password.
    $DBUPDATE_TEST_MARIADB names another fixture server's directory
    ("mariadb-tls"); the default is "mariadb"."""
    server = os.environ.get("DBUPDATE_TEST_MARIADB", "mariadb")
    path = os.path.join(os.environ["DBUPDATE_TEST_SERVERS_DIR"], server, "info.json")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def sql_literal(value) -> str:
    """`value` (str or bytes) as a quoted SQL string literal."""
    if isinstance(value, bytes):
        return "X'" + value.hex() + "'"
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def identifier(name: str) -> str:
    return "`" + name.replace("`", "``") + "`"


def admin_sql(sql, database=None) -> list:
    """Runs `sql` (str or bytes; several statements allowed) as the admin and
    returns the rows of the last result as lists of bytes fields. Fields are
    split at tabs, so fetch values that may hold tabs or line feeds as HEX()."""
    facts = info()
    args = [CLIENT, "--no-defaults", f"--socket={facts['socket']}", f"-u{facts['admin_user']}",
            "--batch", "--raw", "--skip-column-names", "--binary-mode",
            "--default-character-set=utf8mb4"]
    if facts.get("admin_password"):
        args.append(f"-p{facts['admin_password']}")
    if database:
        args.append(f"--database={database}")
    data = sql.encode("utf-8") if isinstance(sql, str) else sql
    proc = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"mariadb failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")
    lines = proc.stdout.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [line.split(b"\t") for line in lines]


def install_auth_plugin(name: str):
    """Installs the server's authentication plugin `name` (auth_`name`.so)
    unless it is already there."""
    if admin_sql(f"SELECT COUNT(*) FROM information_schema.PLUGINS WHERE PLUGIN_NAME = {sql_literal(name)};") \
            == [[b"0"]]:
        admin_sql(f"INSTALL SONAME {sql_literal('auth_' + name)};")


def _unhex(field_value: bytes):
    return None if field_value == b"NULL" else bytes.fromhex(field_value.decode("ascii"))


def phish_rows(database: str) -> list:
    """Every row of `phish` in id order as (id, Domain, Reporter, Evidence),
    the three texts as exact bytes (None for NULL)."""
    rows = admin_sql("SELECT id, IFNULL(HEX(Domain), 'NULL'), IFNULL(HEX(Reporter), 'NULL'), "
                     "IFNULL(HEX(Evidence), 'NULL') FROM phish ORDER BY id;", database)
    return [(int(r[0]), _unhex(r[1]), _unhex(r[2]), _unhex(r[3])) for r in rows]


@dataclass
class TestDatabase:
    name: str
    user: str
    password: str
    settings: dict = field(default_factory=dict)

    def drop(self):
        admin_sql(f"DROP DATABASE IF EXISTS {identifier(self.name)}; "
                  f"DROP USER IF EXISTS {sql_literal(self.user)}@'%';")


def unique_name(hint: str) -> str:
    """A name no other test of this or a parallel run uses (at most 64 bytes)."""
    return f"{hint[:30]}_{os.getpid()}_{next(_counter)}_{secrets.token_hex(3)}"


def create_test_database(hint: str, password: str = "", unique_domain: bool = False,
                         with_table: bool = True, user: str = None) -> TestDatabase:
    """A fresh database (utf8mb4) holding the empty `phish` table of
    deploy/schema.sql, its Domain index made UNIQUE (named `Domain`) when
    `unique_domain`, and a user with `password` who holds every right on it.
    `settings` holds the five connection settings for the job."""
    name = unique_name(hint)
    user = user or ("u" + secrets.token_hex(6))
    admin_sql(f"CREATE DATABASE {identifier(name)} CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;\n"
              f"CREATE USER {sql_literal(user)}@'%' IDENTIFIED BY {sql_literal(password)};\n"
              f"GRANT ALL ON {identifier(name)}.* TO {sql_literal(user)}@'%';")
    if with_table:
        create_phish_table(name, unique_domain=unique_domain)
    facts = info()
    settings = {"DB_USER": user, "DB_PASS": password, "DB_HOST": facts["host"],
                "DB_PORT": str(facts["port"]), "DATABASE": name}
    return TestDatabase(name=name, user=user, password=password, settings=settings)


def create_phish_table(database: str, unique_domain: bool = False):
    """Loads deploy/schema.sql into `database`; with `unique_domain`, its
    Domain index becomes a UNIQUE key, as an operator might make it."""
    with open(SCHEMA, encoding="utf-8") as f:
        schema = f.read()
    if unique_domain:
        schema += "\nALTER TABLE phish DROP KEY phish_domain, ADD UNIQUE KEY Domain (Domain);\n"
    admin_sql(schema, database)


class ThrowawayServer:
    """A private MariaDB in `directory` (tests/fixtures/mariadb_server.py) for
    runs outside CTest. While it runs, this module's functions talk to it.

        with mariadb.ThrowawayServer(scratch, ["--innodb-flush-log-at-trx-commit=0"]):
            db = mariadb.create_test_database("bench")
    """

    def __init__(self, servers_dir: str, options=(), name: str = "mariadb", script: str = SERVER_SCRIPT):
        """`name` and `script`: another fixture server, such as "mariadb-tls"
        started by tests/fixtures/mariadb_tls_server.py."""
        self.servers_dir = servers_dir
        self.directory = os.path.join(servers_dir, name)
        self.script = script
        self.options = list(options)
        self._previous = None

    def __enter__(self):
        self._previous = os.environ.get("DBUPDATE_TEST_SERVERS_DIR")
        os.environ["DBUPDATE_TEST_SERVERS_DIR"] = self.servers_dir
        try:
            subprocess.run([sys.executable, self.script, "start", self.directory, *self.options],
                           check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        subprocess.run([sys.executable, self.script, "stop", self.directory], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        if self._previous is None:
            os.environ.pop("DBUPDATE_TEST_SERVERS_DIR", None)
        else:
            os.environ["DBUPDATE_TEST_SERVERS_DIR"] = self._previous
