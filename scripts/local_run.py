"""Runs dbupdate once against a private MariaDB and a local feed stand-in.

    local_run.py BINARY [COUNT]

Called by scripts/demo (and by bench/pace/run). It starts a throwaway MariaDB
on a free loopback port with the table of deploy/schema.sql, serves COUNT
generated domains from a local TLS server that plays the feed host, reached
through a local CONNECT proxy with a generated test CA, writes a .env into a
temporary working directory and runs the real binary there with this
terminal as its standard output and error. Afterwards it shows what the table
holds, then stops every server and removes every file it made.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

MARIADB_SERVER = os.path.join(ROOT, "tests", "fixtures", "mariadb_server.py")

LURES = ["login", "secure", "verify", "account", "update", "support", "billing", "wallet", "signin",
         "auth", "recovery", "confirm", "payment", "unlock", "service", "alert", "id", "check"]
BRANDS = ["paypai", "rnicrosoft", "app1e", "amaz0n", "netfIix", "g00gle", "faceb00k", "linkedln",
          "dropb0x", "0utlook", "chasebank", "wellsfarg0", "coinbase-pro", "binanse", "metamask-io",
          "steamcomunity", "instagrarn", "whatsap", "icloud-find", "docusign-view"]
TLDS = ["com", "net", "org", "info", "xyz", "top", "online", "site", "live", "shop", "click", "support",
        "co", "io", "app", "ru", "cn", "tk", "ml", "ga"]


def generated_domains(count, seed=2026):
    """`count` distinct, realistic-looking phishing domains, the same every run."""
    rng = random.Random(seed)
    seen = set()
    domains = []
    while len(domains) < count:
        shape = rng.randrange(4)
        brand, lure, tld = rng.choice(BRANDS), rng.choice(LURES), rng.choice(TLDS)
        if shape == 0:
            name = f"{brand}-{lure}.{tld}"
        elif shape == 1:
            name = f"{lure}-{brand}-{rng.randrange(1, 999)}.{tld}"
        elif shape == 2:
            name = f"{lure}.{brand}-{rng.choice(LURES)}.{tld}"
        else:
            name = f"{brand}{rng.randrange(10, 99)}-{lure}.{tld}"
        if name not in seen:
            seen.add(name)
            domains.append(name)
    return domains


def terminate_on_signals():
    def stop(signum, frame):
        raise KeyboardInterrupt
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)


def main(argv):
    binary = os.path.abspath(argv[1])
    count = int(argv[2]) if len(argv) > 2 else 3000
    quiet = os.environ.get("DBUPDATE_LOCAL_RUN_QUIET") == "1"
    terminate_on_signals()
    scratch = tempfile.mkdtemp(prefix="dbupdate-local-")
    servers = os.path.join(scratch, "servers")
    workdir = os.path.join(scratch, "work")
    os.makedirs(workdir)
    os.environ["DBUPDATE_TEST_SERVERS_DIR"] = servers
    mariadb_dir = os.path.join(servers, "mariadb")
    say = (lambda *a: None) if quiet else (lambda *a: print(*a, flush=True))
    status = 1
    try:
        say(f"Starting a throwaway MariaDB in {mariadb_dir} ...")
        subprocess.run([sys.executable, MARIADB_SERVER, "start", mariadb_dir, *extra_server_options()],
                       check=True, stdout=subprocess.DEVNULL)
        from harness import feed, mariadb

        db = mariadb.create_test_database("local", password="local-run:p@ss/word", with_table=False)
        with open(os.path.join(ROOT, "deploy", "schema.sql"), encoding="utf-8") as f:
            mariadb.admin_sql(f.read(), database=db.name)

        domains = generated_domains(count)
        plan = {"/v2/dbsize": [{"body": str(len(domains))}],
                "/v2/all": [{"body": feed.json_body(domains), "gzip": "gzip"}]}
        with feed.Service(plan, h2=True) as service:
            say(f"Serving {len(domains)} generated domains from a LOCAL STAND-IN for "
                f"{feed.FEED_HOST} (a TLS server with a test CA, reached through a local CONNECT proxy).")
            say("The real feed and a real MySQL server are not contacted.\n")
            write_dotenv(workdir, db.settings, service)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
            for name in ("TERM", "TZ", "LANG"):
                if name in os.environ:
                    env[name] = os.environ[name]
            run = subprocess.run([binary], cwd=workdir, env=env)
            status = run.returncode

        if not quiet:
            rows = mariadb.admin_sql("SELECT COUNT(*) FROM phish;", database=db.name)
            say(f"\ndbupdate exited with status {status}; table phish now holds {rows[0][0].decode()} rows. The first five:")
            for row in mariadb.admin_sql("SELECT id, Domain, COALESCE(Reporter, ''), COALESCE(Evidence, '') "
                                         "FROM phish ORDER BY id LIMIT 5;", database=db.name):
                say("  " + " | ".join(field.decode("utf-8", "replace") for field in row))
    except KeyboardInterrupt:
        say("\nInterrupted; cleaning up.")
        status = 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        subprocess.run([sys.executable, MARIADB_SERVER, "stop", mariadb_dir],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(scratch, ignore_errors=True)
        say("Stopped the local servers and removed their files.")
    return status


def extra_server_options():
    return os.environ.get("DBUPDATE_LOCAL_RUN_SERVER_OPTIONS", "").split()


def write_dotenv(workdir, settings, service):
    lines = ["# Written by scripts/demo for one local run.",
             *(f"{name}='{value}'" for name, value in settings.items()),
             f"HTTPS_PROXY={service.proxy_url}",
             f"SSL_CERT_FILE={service.ca_file}"]
    with open(os.path.join(workdir, ".env"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(os.path.join(workdir, ".env"), 0o600)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
