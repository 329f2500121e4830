# SPDX-License-Identifier: Apache-2.0
"""The database rows: the job's logins and TLS settings against MySQL and
MariaDB of Debian's unstable suite (interop.chroots), each server with the
table of deploy/schema.sql in `phishdb` and one account per login kind.
The feed is the stand-in behind its CONNECT proxy (harness.feed).

Row names start with the server's flavour; each is one setting and the
outcome the job must give there.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess

from interop import chroots
from interop.relay import SwitchWatch
from interop.rows import DATABASE, UNTOUCHED, Account, Row, Target, all_of
from fixtures import mariadb_tls_server
from harness import mariadb

HOSTS = ["127.0.0.1", "127.0.0.2"]  # the certificates name the first only
PORTS = {"mysql": 3306, "mariadb": 3307}
# Passwords with the characters the connection target splits at.
PASSWORDS = {
    "sha2": "Sha2:p@ss/w(rd)?", "sha256": "Sha256:p@ss/w", "native": "Native:p@ss/w",
    "tls": "Tls:p@ss/w", "x509": "X509:p@ss/w", "ed25519": "Ed:p@ss/w", "parsec": "Parsec:p@ss/w",
}

ACCESS_DENIED = r"Error 1045 \(28000\): Access denied for user '{user}'@'127\.0\.0\.1' \(using password: {used}\)"
RSA_REFUSED = (r"the server wants the password encrypted with its RSA key over a connection without TLS, where the "
               r"key could be substituted: use TLS \(ssl-mode=verify-identity\), pin the key with "
               r"server-public-key-path, or allow asking for it with get-server-public-key=true")
# MySQL sends an error packet (4031, the client was inactive) before it
# closes an idle connection: the liveness check finds a byte waiting.
TIMEOUT_NOTICE_WAITING = "unexpected read from socket"
# MariaDB closes it: most often with a reset, seen as the read's error.
CLOSED = r"(EOF|read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: read: connection reset by peer)"
CERT_REFUSED = r"TLS: handshake with {address}: the server's certificate is refused: {reason}"


def denied(user: str, used: str = "YES") -> str:
    return ACCESS_DENIED.format(user=user, used=used)


class DatabaseTarget(Target):
    """A chroot server with its certificates (the CA, a client certificate,
    a CA that signed nothing here) and the job's accounts."""

    def __init__(self, flavour: str, scratch: str, environment, domains: list):
        root = chroots.make(flavour)
        server = chroots.Server(flavour, root, HOSTS, PORTS[flavour])
        super().__init__(flavour, server, {}, domains, environment)
        self.flavour = flavour
        self.package = chroots.package_version(root, chroots.PACKAGES[flavour])
        self.scratch = scratch
        self.certs = os.path.join(scratch, f"{flavour}-certs")
        self.slow_feed = {}  # the variables of a feed whose list comes 3 s late (idle_rows)

    def cert(self, name: str) -> str:
        """The host's path of one of the test certificates (what the job reads)."""
        return os.path.join(self.certs, name)

    def server_tls_options(self) -> list:
        inside = f"{self.server.directory}/certs"
        return [f"--ssl-ca={inside}/ca.pem", f"--ssl-cert={inside}/server.pem", f"--ssl-key={inside}/server.key"]

    def start(self, extra=()):
        mariadb_tls_server.make_certs(self.certs)
        # An RSA key the server does not have, for pinning the wrong one.
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-out", self.cert("other.key")], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["openssl", "pkey", "-in", self.cert("other.key"), "-pubout", "-out",
                        self.cert("other-public.pem")], check=True, stdout=subprocess.DEVNULL)
        self.server.initialize()
        inside = self.server.path(f"{self.server.directory}/certs")
        shutil.copytree(self.certs, inside)
        subprocess.run(["chroot", self.server.root, "chown", "-R", "mysql:mysql", f"{self.server.directory}/certs"],
                       check=True)
        self.server.start(extra)
        self.version = self.server.value("SELECT VERSION()")  # 9.7.4-2, 11.8.9-MariaDB-4 from Debian
        self.label = f"{'MySQL' if self.flavour == 'mysql' else 'MariaDB'} {self.version.split('-')[0]}"
        with open(mariadb.SCHEMA, encoding="utf-8") as f:
            schema = f.read()
        self.server.sql(f"CREATE DATABASE {DATABASE} CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;")
        self.server.sql(schema, DATABASE)

    def add_account(self, name: str, identified: str, require: str = ""):
        """The account `name` with `identified` (an IDENTIFIED ... clause,
        where {password} stands for its password) and all rights on the
        job's database."""
        account = Account(name, PASSWORDS[name])
        clause = identified.format(password=mariadb.sql_literal(account.password))
        self.server.sql(f"CREATE USER '{name}'@'%' {clause} {require}; "
                        f"GRANT ALL ON {DATABASE}.* TO '{name}'@'%';")
        self.accounts[name] = account
        self.accounts[f"{name}_wrong"] = Account(name, account.password + "-wrong")

    def has_plugin(self, plugin: str) -> bool:
        return bool(self.server.sql("SELECT PLUGIN_NAME FROM information_schema.PLUGINS "
                                    f"WHERE PLUGIN_NAME = '{plugin}' AND PLUGIN_STATUS = 'ACTIVE'"))

    def versions(self) -> str:
        native = "" if self.has_plugin("mysql_native_password") else "; no mysql_native_password on this server"
        return f"{self.label}: VERSION() {self.version}, package {chroots.PACKAGES[self.flavour]} {self.package} from {chroots.SUITE} " \
               f"({chroots.host_mirror()}), chroot {self.server.root}{native}"

    def stop(self):
        self.server.remove()


def own_client_agrees(account: str, expected: str):
    """A row check: the server's own client, logging in as `account` over
    plain TCP, is refused with the text `expected` too (the job's form of
    the server's error: "ERROR" reads "Error")."""
    def check(target):
        login = target.accounts[account]
        server = target.server
        tried = subprocess.run(server._chroot(server.CLIENT[server.flavour], "--no-defaults", f"-h{server.host}",
                                              f"-P{server.port}", f"-u{login.user}", f"--password={login.password}",
                                              "--skip-ssl", "-e", "SELECT 1"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)
        said = tried.stderr.decode(errors="replace").strip().replace("ERROR ", "Error ", 1)
        wrong = [] if re.fullmatch(expected, said) else [f"the server's own client got \"{said}\""]
        return wrong, f"its own client: \"{said}\""
    return check


def flush(target):
    """Empties the server's cache of caching_sha2_password logins, so that
    the next login takes the full path."""
    target.server.sql("FLUSH PRIVILEGES;")


def secure_transport(value: str):
    return lambda target: target.server.sql(f"SET GLOBAL require_secure_transport = {value};")


def wait_timeout(seconds: int):
    return lambda target: target.server.sql(f"SET GLOBAL wait_timeout = {seconds};")


def idle_rows(flavour: str, slow_feed: dict, cause: str) -> list:
    """The server closes the job's idle connection while the feed is
    fetched (wait_timeout 2 s, the feed's list 3 s late): the first insert
    finds it closed, with `cause` in the client log line, makes a new one
    and the run completes. `slow_feed`: the variables of that feed."""
    return [
        Row(f"{flavour}_wait_timeout_closes_idle", "wait_timeout=2, the feed's list 3 s late: the server closes "
            "the idle connection", "sha2", "get-server-public-key=true", env=slow_feed, before=wait_timeout(2),
            client_log=f"closing bad idle connection: {cause}$"),
    ]


def offline_mode(value: str):
    return lambda target: target.server.sql(f"SET GLOBAL offline_mode = {value};")


def verify_identity(target) -> str:
    return f"ssl-mode=verify-identity&ssl-ca={target.cert('ca.pem')}"


def tls_rows(flavour: str, target) -> list:
    """The rows every server with the test certificates shares: ssl-mode,
    REQUIRE X509, require_secure_transport."""
    f = flavour
    ca, wrong_ca = target.cert("ca.pem"), target.cert("wrong-ca.pem")
    x509 = f"&ssl-cert={target.cert('client.pem')}&ssl-key={target.cert('client.key')}"
    port = target.server.port
    return [
        Row(f"{f}_tls_preferred", "REQUIRE SSL account, ssl-mode=preferred", "tls", "ssl-mode=preferred"),
        Row(f"{f}_tls_required", "REQUIRE SSL account, ssl-mode=required", "tls", "ssl-mode=required"),
        Row(f"{f}_tls_verify_ca", "ssl-mode=verify-ca, ssl-ca", "tls", f"ssl-mode=verify-ca&ssl-ca={ca}"),
        Row(f"{f}_tls_verify_identity", "ssl-mode=verify-identity, ssl-ca", "tls", verify_identity(target)),
        Row(f"{f}_tls_verify_identity_capath", "ssl-mode=verify-identity, ssl-capath (hashed names)", "tls",
            f"ssl-mode=verify-identity&ssl-capath={target.cert('ca-dir')}"),
        Row(f"{f}_tls_verify_identity_ssl_cert_file",
            "ssl-mode=verify-identity, the CA from SSL_CERT_FILE, the bundle the feed is checked with too",
            "tls", "ssl-mode=verify-identity", env={"SSL_CERT_FILE": os.path.join(target.scratch, "both-cas.pem")}),
        Row(f"{f}_tls_wrong_ca", "ssl-mode=verify-ca, ssl-ca a CA that signed nothing here", "tls",
            f"ssl-mode=verify-ca&ssl-ca={wrong_ca}", status=1, table=UNTOUCHED,
            fatal=CERT_REFUSED.format(address=rf"127\.0\.0\.1:{port}", reason=r".* \(check ssl-ca\)")),
        Row(f"{f}_tls_host_mismatch", "ssl-mode=verify-identity, DB_HOST 127.0.0.2, which the certificate "
            "does not name", "tls", verify_identity(target), host="127.0.0.2", status=1, table=UNTOUCHED,
            fatal=CERT_REFUSED.format(address=rf"127\.0\.0\.2:{port}",
                                      reason=r".* \(it does not name DB_HOST 127\.0\.0\.2\)")),
        Row(f"{f}_tls_disabled_require_ssl", "REQUIRE SSL account, no ssl-mode (plain TCP)", "tls",
            status=1, fatal=denied("tls"), table=UNTOUCHED),
        Row(f"{f}_x509_client_cert", "REQUIRE X509 account, verify-identity with ssl-cert and ssl-key", "x509",
            verify_identity(target) + x509),
        Row(f"{f}_x509_without_cert", "REQUIRE X509 account, verify-identity without a client certificate",
            "x509", verify_identity(target), status=1, fatal=denied("x509"), table=UNTOUCHED),
        Row(f"{f}_secure_transport_plain", "require_secure_transport=ON, no ssl-mode", "sha2",
            before=secure_transport("ON"), status=1, table=UNTOUCHED,
            fatal=r"Error 3159 \((HY000|08004)\): Connections using insecure transport are prohibited while "
                  r"--require_secure_transport=ON\."),
        Row(f"{f}_secure_transport_tls", "require_secure_transport=ON, ssl-mode=verify-identity", "sha2",
            verify_identity(target), before=secure_transport("ON")),
    ]


def sha2_rows(flavour: str, target, fast_path: bool = True) -> list:
    """caching_sha2_password's full and fast paths, with the server's RSA key
    asked for, pinned, another key pinned, or none allowed. Without
    `fast_path` the server keeps no cache of logins and asks for the full
    path every time (MariaDB's own plugin; its own client and MySQL's are
    refused alike over plain TCP without the key)."""
    f = flavour
    if fast_path:
        second = Row(f"{f}_sha2_fast", "caching_sha2_password, fast path (the login cached by the row before), "
                     "no RSA option")
    else:
        second = Row(f"{f}_sha2_no_fast_path", "caching_sha2_password, the login of the row before again, no RSA "
                     "option: the server has no fast path", status=1, fatal=RSA_REFUSED, table=UNTOUCHED)
    pinned = f"server-public-key-path={target.server.path(target.server.data)}/public_key.pem"
    other_key = f"server-public-key-path={target.cert('other-public.pem')}"
    return [
        Row(f"{f}_sha2_full_rsa_asked", "caching_sha2_password, full path, get-server-public-key=true",
            options="get-server-public-key=true", before=flush),
        second,
        Row(f"{f}_sha2_full_rsa_refused", "caching_sha2_password, full path, no RSA option", before=flush,
            status=1, fatal=RSA_REFUSED, table=UNTOUCHED),
        Row(f"{f}_sha2_full_rsa_pinned", "caching_sha2_password, full path, server-public-key-path the "
            "server's key", options=pinned, before=flush),
        Row(f"{f}_sha2_pinned_other_key", "caching_sha2_password, full path, server-public-key-path another "
            "RSA key", options=other_key, before=flush, status=1, fatal=denied("sha2"), table=UNTOUCHED),
        # A wrong scramble fails the fast path, and the server asks for the
        # full one: without the key allowed, the job stops there.
        Row(f"{f}_sha2_wrong_password_no_rsa_option", "caching_sha2_password, a wrong password, no RSA option",
            "sha2_wrong", status=1, fatal=RSA_REFUSED, table=UNTOUCHED),
        Row(f"{f}_sha2_wrong_password", "caching_sha2_password, a wrong password, get-server-public-key=true",
            "sha2_wrong", "get-server-public-key=true", status=1, fatal=denied("sha2"), table=UNTOUCHED),
        Row(f"{f}_sha2_full_over_tls", "caching_sha2_password, full path over TLS (ssl-mode=required), no "
            "RSA option", options="ssl-mode=required", before=flush),
    ]


class MySQL(DatabaseTarget):
    def __init__(self, scratch: str, environment, domains: list):
        super().__init__("mysql", scratch, environment, domains)

    def prepare(self):
        # MySQL 9 has no mysql_native_password on the server side (the plugin
        # of that name it ships is the client's); a server that has it gets
        # the row.
        self.start(self.server_tls_options())
        for name, plugin, require in (("sha2", "caching_sha2_password", ""), ("sha256", "sha256_password", ""),
                                      ("tls", "caching_sha2_password", "REQUIRE SSL"),
                                      ("x509", "caching_sha2_password", "REQUIRE X509")):
            self.add_account(name, f"IDENTIFIED WITH {plugin} BY {{password}}", require)
        if self.has_plugin("mysql_native_password"):
            self.add_account("native", "IDENTIFIED WITH mysql_native_password BY {password}")

    def row_groups(self):
        """caching_sha2_password, sha256_password, then the TLS rows (the
        server has the test certificates from its start)."""
        rows = sha2_rows("mysql", self) + [
            Row("mysql_sha256_rsa_asked", "sha256_password, get-server-public-key=true", "sha256",
                "get-server-public-key=true"),
        ]
        if "native" in self.accounts:
            rows.append(Row("mysql_native", "mysql_native_password", "native"))
        yield rows + idle_rows("mysql", self.slow_feed, TIMEOUT_NOTICE_WAITING)
        wait_timeout(28800)(self)
        yield [Row("mysql_offline_mode", "offline_mode=ON", before=offline_mode("ON"), status=1, table=UNTOUCHED,
                   fatal=r"Error 3032 \(HY000\): The server is currently in offline mode")]
        offline_mode("OFF")(self)
        yield tls_rows("mysql", self)


class MariaDB(DatabaseTarget):
    # Its own caching_sha2_password makes its RSA keys only when loaded at
    # the start (INSTALL SONAME later leaves it without keys: every full
    # authentication over plain TCP is then refused).
    OPTIONS = ["--plugin-load-add=auth_mysql_sha2"]

    def __init__(self, scratch: str, environment, domains: list):
        super().__init__("mariadb", scratch, environment, domains)
        self.relay = SwitchWatch(self.server)

    def prepare(self):
        self.start(self.OPTIONS)
        for name, plugin, require in (("native", "mysql_native_password", ""), ("sha2", "caching_sha2_password", ""),
                                      ("tls", "mysql_native_password", "REQUIRE SSL"),
                                      ("x509", "mysql_native_password", "REQUIRE X509")):
            self.add_account(name, f"IDENTIFIED VIA {plugin} USING PASSWORD({{password}})", require)
        # MariaDB's own password logins. Once parsec is installed, the server
        # answers a user name without an account with a switch to parsec.
        self.server.sql("INSTALL SONAME 'auth_ed25519'; INSTALL SONAME 'auth_parsec';")
        for name in ("ed25519", "parsec"):
            self.add_account(name, f"IDENTIFIED VIA {name} USING PASSWORD({{password}})")
        self.accounts["nobody"] = Account("nobody", "Nobody:p@ss/w")

    def row_groups(self):
        """First as the server starts without any TLS setting (it makes a
        certificate of its own, which no CA signed): the password logins and
        that certificate. Then started again with the test certificates for
        the TLS rows."""
        yield [
            Row("mariadb_native", "mysql_native_password", "native"),
            Row("mariadb_native_wrong_password", "mysql_native_password, a wrong password", "native_wrong",
                status=1, fatal=denied("native"), table=UNTOUCHED),
            Row("mariadb_default_tls_required", "REQUIRE SSL account, ssl-mode=required, the server's own "
                "certificate", "tls", "ssl-mode=required"),
            Row("mariadb_default_tls_verify_ca", "ssl-mode=verify-ca against the server's own certificate, the "
                "test CA from SSL_CERT_FILE", "tls", "ssl-mode=verify-ca", status=1, table=UNTOUCHED,
                env={"SSL_CERT_FILE": self.cert("ca.pem")},
                fatal=CERT_REFUSED.format(address=rf"127\.0\.0\.1:{self.server.port}",
                                          reason=r".* \(check ssl-ca\)")),
        ] + sha2_rows("mariadb", self, fast_path=False) + [
            Row("mariadb_ed25519", "IDENTIFIED VIA ed25519 (INSTALL SONAME 'auth_ed25519')", "ed25519"),
            Row("mariadb_ed25519_wrong_password", "ed25519, a wrong password", "ed25519_wrong", status=1,
                fatal=denied("ed25519"), table=UNTOUCHED, check=own_client_agrees("ed25519_wrong", denied("ed25519"))),
            Row("mariadb_parsec", "IDENTIFIED VIA parsec (INSTALL SONAME 'auth_parsec')", "parsec"),
            # Behind parsec the server says "using password: NO", to its own
            # client as well.
            Row("mariadb_parsec_wrong_password", "parsec, a wrong password", "parsec_wrong", status=1,
                fatal=denied("parsec", used="NO"), table=UNTOUCHED,
                check=own_client_agrees("parsec_wrong", denied("parsec", used="NO"))),
            # Which of its plugins the server names for a user without an
            # account follows from the name and the accounts it holds: among
            # these, "nobody" gets parsec.
            Row("mariadb_parsec_unknown_user", "a user with no account, parsec installed: the server answers "
                "with a switch to parsec", "nobody", status=1, fatal=denied("nobody", used="NO"), table=UNTOUCHED,
                before=self.relay.before, check=all_of(self.relay.switched_to("parsec"),
                                                       own_client_agrees("nobody", denied("nobody", used="NO")))),
        ] + idle_rows("mariadb", self.slow_feed, CLOSED)
        # The restart takes wait_timeout back to its default too.
        self.server.restart(self.OPTIONS + self.server_tls_options())
        yield tls_rows("mariadb", self)
        secure_transport("OFF")(self)


def write_ca_bundle(target, feed_ca: str):
    """both-cas.pem: the feed's CA and the server's in one bundle, as an
    operator's SSL_CERT_FILE holding both would."""
    with open(os.path.join(target.scratch, "both-cas.pem"), "wb") as out:
        for path in (feed_ca, target.cert("ca.pem")):
            with open(path, "rb") as f:
                out.write(f.read())
