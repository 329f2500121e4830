# SPDX-License-Identifier: Apache-2.0
"""The local feed service for end-to-end runs of the real binary.

The job's base address is the compiled one (https://feed.tidewatch.example);
it reaches the local servers only through the recording CONNECT proxy given
in HTTPS_PROXY, and trusts them through SSL_CERT_FILE naming the test CA.

    with feed.Service({"/v2/dbsize": [{"body": "2"}], "/v2/all": [...]}) as service:
        result = run_job(dotenv, env=service.environment(**db.settings))
        service.requests      # what the feed servers received, in order
        service.tunnels       # what the proxy received (CONNECT lines)

Plans and replies are those of tests/fixtures/feed/feed_server.py.
"""

import json
import os

from fixtures.feed import feed_server, make_certs
from harness import job

FEED_HOST = make_certs.FEED_HOST
MIRROR_HOST = make_certs.MIRROR_HOST
IDENTITY = "tidewatch db updater via Kestrel"
USER_AGENT = "dbupdate-http-client/1.1"


def cert_dir() -> str:
    directory = os.path.join(os.environ["DBUPDATE_TEST_SERVERS_DIR"], "feed")
    make_certs.make(directory)  # normally done already by the feed_certs fixture
    return directory


def json_body(value) -> str:
    return json.dumps(value, ensure_ascii=False)


def domain_plan(domains, size=None, gzip=False) -> dict:
    """The plan of a healthy feed listing `domains`: /v2/dbsize answers
    `size` (the number of domains unless given), /v2/all the list."""
    listing = {"body": json_body(list(domains))}
    if gzip:
        listing["gzip"] = "gzip"
    return {"/v2/dbsize": [{"body": str(len(domains) if size is None else size)}], "/v2/all": [listing]}


class Service:
    """An https server for the feed host and the mirror host (http/1.1, or
    h2 when `h2`), a plain http server for the feed host, and the proxy."""

    def __init__(self, plan, h2=False):
        certs = cert_dir()
        alpn = ("h2", "http/1.1") if h2 else ("http/1.1",)
        self.tls = feed_server.FeedServer(plan, tls=feed_server.server_context(certs, alpn=alpn))
        self.plain = feed_server.FeedServer(plan, tls=None)
        self.proxy = feed_server.ConnectProxy({
            f"{FEED_HOST}:443": ("127.0.0.1", self.tls.port),
            f"{MIRROR_HOST}:443": ("127.0.0.1", self.tls.port),
            f"{FEED_HOST}:80": ("127.0.0.1", self.plain.port),
        })
        self.ca_file = os.path.join(certs, "ca.pem")

    def __enter__(self):
        for server in (self.tls, self.plain, self.proxy):
            server.start()
        return self

    def __exit__(self, *exc):
        for server in (self.tls, self.plain, self.proxy):
            server.stop()

    @property
    def proxy_url(self) -> str:
        return f"http://127.0.0.1:{self.proxy.port}"

    @property
    def requests(self):
        return list(self.tls.requests) + list(self.plain.requests)

    @property
    def tunnels(self):
        return list(self.proxy.requests)

    def settings(self) -> dict:
        """The variables through which the job reaches this service."""
        return {"HTTPS_PROXY": self.proxy_url, "HTTP_PROXY": self.proxy_url, "SSL_CERT_FILE": self.ca_file}

    def environment(self, **extra) -> dict:
        """A minimal environment (PATH, TZ) with `settings()` and `extra`."""
        return job.base_environment(**{**self.settings(), **extra})
