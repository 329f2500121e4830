# SPDX-License-Identifier: Apache-2.0
"""The web rows: the feed served by nginx, reached directly or through
squid, the job writing to the MariaDB server of the database rows. The
namespace's hosts file (interop.namespace) points the feed's name at the
nginx address of each row's way of serving it (interop.web.SITES), the
mirror's name always at the HTTP/2 one.
"""

from __future__ import annotations

import os
import urllib.parse

from interop import namespace, web
from interop.rows import SEEDED, Row, all_of

IDENTITY = "tidewatch db updater via Kestrel"
PROXY_USER = "feed user"
PROXY_PASSWORD = "p@ss:w/rd#1"


def proxy_url(user: str, password: str) -> str:
    quote = lambda text: urllib.parse.quote(text, safe="")  # noqa: E731
    return f"http://{quote(user)}:{quote(password)}@{web.SQUID_ADDRESS}:{web.SQUID_PORT}"


class Web:
    """nginx and squid of one check, and what their logs showed since the
    row began."""

    def __init__(self, scratch: str, cert_dir: str, domains: list):
        self.nginx = web.Nginx(scratch, cert_dir, domains)
        self.squid = web.Squid(scratch, PROXY_USER, PROXY_PASSWORD)
        self.ca_file = os.path.join(cert_dir, "ca.pem")
        self.marks = (0, 0)

    def start(self):
        self.nginx.start()
        self.squid.start()

    def stop(self):
        self.squid.stop()
        self.nginx.stop()

    def versions(self) -> list:
        return [f"{web.version(web.NGINX)} (the host's, Debian 12)", f"{web.version(web.SQUID)} (the host's, Debian 12)"]

    def labels(self, database: str) -> tuple:
        """The server columns of the direct rows and of the proxied ones."""
        nginx = web.version(web.NGINX).split()[-1]                  # nginx/1.22.1
        squid = "squid/" + web.version(web.SQUID).split()[-1]       # squid/5.7
        return f"{nginx}, {database}", f"{squid} to {nginx}, {database}"

    def at(self, address: str):
        """A `before` that serves the feed from `address` and marks the logs."""
        def before(target):
            namespace.map_feed(address, web.MIRROR_ADDRESS)
            self.marks = (len(self.nginx.requests()), len(self.squid.requests()))
        return before

    def served(self) -> list:
        return self.nginx.requests()[self.marks[0]:]

    def proxied(self) -> list:
        return self.squid.requests()[self.marks[1]:]

    # Checks: (what is wrong, what was seen).

    def feed_requests(self, protocol: str, connections: int, redirects: bool = False):
        def check(target):
            served = self.served()
            wrong = []
            finals = [r for r in served if r["status"] == "200"]
            paths = [r["request"].split()[1] for r in finals]
            if [p.rsplit("/", 1)[-1] for p in paths] != ["dbsize", "all"]:
                wrong.append(f"nginx answered {paths} with 200, not /v2/dbsize then /v2/all")
            if any(r["identity"] != IDENTITY for r in served):
                wrong.append("a request without the X-Identity header")
            if any(not r["request"].endswith(protocol) for r in served):
                wrong.append(f"a request not over {protocol}")
            if not finals or finals[-1]["gzip_ratio"] in ("", "-"):
                wrong.append("/v2/all went out without gzip")
            used = len({r["connection"] for r in served})
            if used != connections:
                wrong.append(f"{used} connections, not {connections}")
            if redirects and [r["status"] for r in served] != ["301", "302", "200", "301", "302", "200"]:
                wrong.append("not 301, 302, 200 for each path")
            chain = ", ".join(f"{r['status']} {r['host']}{r['request'].split()[1]}" for r in served)
            seen = (f"nginx: {chain} over {protocol} on {used} connection(s), X-Identity "
                    f"\"{served[0]['identity'] if served else ''}\", gzip ratio of /v2/all "
                    f"{finals[-1]['gzip_ratio'] if finals else '-'}")
            return wrong, seen
        return check

    def through_squid(self, status: str, user: str, requests: int):
        def check(target):
            proxied = self.proxied()
            wrong = []
            if len(proxied) != requests:
                wrong.append(f"squid logged {len(proxied)} requests, not {requests}")
            if any(r["method"] != "CONNECT" or r["url"] != f"{web.FEED_HOST}:443" or r["status"] != status
                   or r["user"] != user for r in proxied):
                wrong.append(f"not CONNECT {web.FEED_HOST}:443 as {user or '-'} with {status}")
            seen = "squid: " + (", ".join(f"{r['method']} {r['url']} as {r['user']} -> {r['status']}"
                                          for r in proxied) or "no request")
            return wrong, seen
        return check


# Each way nginx serves the feed (interop.web.SITES): the protocol of every
# request, the connections the run takes, and whether the two paths are
# reached through redirects (301 on the feed's host, then 302 to the mirror).
DIRECT = {
    "http2": ("HTTP/2.0", 1, False),
    "http1": ("HTTP/1.1", 1, False),
    "http2_one_request": ("HTTP/2.0", 2, False),
    "http1_one_request": ("HTTP/1.1", 2, False),
    "redirect": ("HTTP/2.0", 2, True),
}


def rows(site: Web, database: str) -> list:
    """`database`: the label of the server the job writes to."""
    proxy = {"HTTPS_PROXY": proxy_url(PROXY_USER, PROXY_PASSWORD)}
    wrong_proxy = {"HTTPS_PROXY": proxy_url(PROXY_USER, PROXY_PASSWORD + "x")}
    addresses = {kind: address for address, (kind, _) in web.SITES.items()}
    direct_label, proxied_label = site.labels(database)
    direct = [
        Row(f"nginx_{kind}", description, "native", before=site.at(address), label=direct_label,
            check=site.feed_requests(*DIRECT[kind]))
        for address, (kind, description) in web.SITES.items()
    ]
    h2 = site.at(addresses["http2"])
    return direct + [
        Row("squid_basic_auth", "squid with basic auth, HTTPS_PROXY with percent-encoded user and password",
            "native", env=proxy, before=h2, label=proxied_label,
            check=all_of(site.through_squid("200", PROXY_USER, 1), site.feed_requests("HTTP/2.0", 1))),
        Row("squid_wrong_password", "squid with basic auth, HTTPS_PROXY with a wrong password", "native",
            env=wrong_proxy, before=h2, label=proxied_label, status=1, table=SEEDED,
            fatal=r"Get \"https://feed\.tidewatch\.example/v2/dbsize\": CONNECT tunnel failed, response 407",
            check=site.through_squid("407", PROXY_USER, 1)),
        Row("squid_no_proxy", "HTTPS_PROXY squid (with a wrong password), NO_PROXY the feed's name", "native",
            env={**wrong_proxy, "NO_PROXY": web.FEED_HOST}, before=h2, label=direct_label,
            check=all_of(site.through_squid("200", PROXY_USER, 0), site.feed_requests("HTTP/2.0", 1))),
    ]
