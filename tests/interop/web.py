# SPDX-License-Identifier: Apache-2.0
"""Debian's nginx and squid (the host's own packages) as the feed's web
server and as the proxy, run inside the check's private network namespace
with configurations, logs and pid files of their own in a scratch directory.

    nginx = Nginx(scratch, cert_dir, domains)   # the feed's two paths, served
    nginx.start()                                # on several loopback addresses
    nginx.requests()                             # its access log, one dict a line
    squid = Squid(scratch, user="feed user", password="p@ss:w/rd")
    squid.start(); squid.requests()

Each nginx address is one way of serving the feed (SITES); the hosts file
of the namespace points the feed's name at one of them per row.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import time

from cluster.servers import wait_until
from fixtures.feed import make_certs

NGINX = "/usr/sbin/nginx"
SQUID = "/usr/sbin/squid"
SQUID_BASIC_AUTH = "/usr/lib/squid/basic_ncsa_auth"
FEED_HOST = make_certs.FEED_HOST
MIRROR_HOST = make_certs.MIRROR_HOST

# Address → the nginx server block listening there (HTTPS on port 443).
SITES = {
    "127.0.0.80": ("http2", "HTTP/2 (ALPN h2), gzip, keep-alive"),
    "127.0.0.81": ("http1", "HTTP/1.1 only, gzip, keep-alive"),
    "127.0.0.82": ("http2_one_request", "HTTP/2, keepalive_requests 1 (GOAWAY after each request)"),
    "127.0.0.83": ("http1_one_request", "HTTP/1.1, keepalive_requests 1 (Connection: close)"),
    "127.0.0.84": ("redirect", "HTTP/2, 301 to /moved/..., then 302 to the mirror host"),
}
MIRROR_ADDRESS = "127.0.0.80"
SQUID_ADDRESS = "127.0.0.3"
SQUID_PORT = 3128

LOG_FORMAT = ('escape=json \'{"host":"$host","request":"$request","status":"$status",'
              '"identity":"$http_x_identity","agent":"$http_user_agent","gzip_ratio":"$gzip_ratio",'
              '"connection":"$connection","connection_requests":"$connection_requests"}\'')


def version(program: str) -> str:
    shown = subprocess.run([program, "-v"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    return shown.stdout.decode(errors="replace").splitlines()[0].strip()


def _readable_dir(path: str):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o755)


def _read_json_lines(path: str) -> list:
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


class Nginx:
    def __init__(self, scratch: str, cert_dir: str, domains: list):
        self.directory = os.path.join(scratch, "nginx")
        self.cert_dir = cert_dir
        self.domains = list(domains)
        self.process = None
        self.access_log = os.path.join(self.directory, "access.log")

    def _server(self, address: str, kind: str) -> str:
        http2 = " http2" if kind in ("http2", "http2_one_request", "redirect") else ""
        keepalive = "keepalive_requests 1;" if kind.endswith("_one_request") else "keepalive_requests 1000;"
        names = f"{FEED_HOST} {MIRROR_HOST}"
        if kind == "redirect":
            body = ("location /v2/ { return 301 /moved$request_uri; }\n"
                    f"    location /moved/ {{ return 302 https://{MIRROR_HOST}$request_uri; }}")
        else:
            # The mirror answers /moved/v2/... from the same files.
            body = "location /v2/ { }\n    location /moved/v2/ { alias " + self.directory + "/www/v2/; }"
        return (f"  server {{\n    listen {address}:443 ssl{http2};\n    server_name {names};\n"
                f"    ssl_certificate {self.cert_dir}/server.pem;\n"
                f"    ssl_certificate_key {self.cert_dir}/server.key;\n"
                f"    {keepalive}\n    root {self.directory}/www;\n    {body}\n  }}\n")

    def config(self) -> str:
        servers = "".join(self._server(address, kind) for address, (kind, _) in SITES.items())
        d = self.directory
        return (f"user www-data;\nworker_processes 1;\npid {d}/nginx.pid;\nerror_log {d}/error.log info;\n"
                "events { worker_connections 64; }\n"
                "http {\n  default_type application/json;\n"
                f"  log_format feed {LOG_FORMAT};\n  access_log {d}/access.log feed;\n"
                f"  client_body_temp_path {d}/tmp/body;\n  proxy_temp_path {d}/tmp/proxy;\n"
                f"  fastcgi_temp_path {d}/tmp/fastcgi;\n  uwsgi_temp_path {d}/tmp/uwsgi;\n"
                f"  scgi_temp_path {d}/tmp/scgi;\n"
                "  gzip on;\n  gzip_types application/json;\n  gzip_min_length 1;\n"
                "  ssl_protocols TLSv1.2 TLSv1.3;\n"
                f"{servers}}}\n")

    def start(self):
        _readable_dir(self.directory)
        for sub in ("www", "www/v2", "tmp"):
            _readable_dir(os.path.join(self.directory, sub))
        with open(os.path.join(self.directory, "www", "v2", "dbsize"), "w", encoding="utf-8") as f:
            f.write(str(len(self.domains)))
        with open(os.path.join(self.directory, "www", "v2", "all"), "w", encoding="utf-8") as f:
            json.dump(self.domains, f, ensure_ascii=False)
        for name in ("dbsize", "all"):
            os.chmod(os.path.join(self.directory, "www", "v2", name), 0o644)
        conf = os.path.join(self.directory, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(self.config())
        checked = subprocess.run([NGINX, "-t", "-q", "-e", os.path.join(self.directory, "error.log"),
                                  "-c", conf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        if checked.returncode != 0:
            raise RuntimeError("nginx refuses its configuration:\n" + checked.stdout.decode(errors="replace"))
        self.process = subprocess.Popen([NGINX, "-e", os.path.join(self.directory, "error.log"), "-c", conf,
                                         "-g", "daemon off;"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        wait_until(lambda: self._listening(), 30, "nginx to listen")

    def _listening(self) -> bool:
        if self.process.poll() is not None:
            raise RuntimeError(f"nginx exited with {self.process.returncode}: see "
                               f"{os.path.join(self.directory, 'error.log')}")
        shown = subprocess.run(["ss", "-Htln", "sport", "=", ":443"], stdout=subprocess.PIPE, check=False)
        return shown.stdout.count(b"LISTEN") >= len(SITES)

    def requests(self) -> list:
        return _read_json_lines(self.access_log)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()  # the master stops its worker first
            self.process.wait(timeout=30)


class Squid:
    """A CONNECT proxy that asks for basic authentication (`user`,
    `password`) and reaches the feed's name through the namespace's hosts
    file."""

    def __init__(self, scratch: str, user: str, password: str):
        self.directory = os.path.join(scratch, "squid")
        self.user = user
        self.password = password
        self.process = None
        self.access_log = os.path.join(self.directory, "access.log")

    def config(self) -> str:
        d = self.directory
        return (f"http_port {SQUID_ADDRESS}:{SQUID_PORT}\n"
                f"auth_param basic program {SQUID_BASIC_AUTH} {d}/passwords\n"
                "auth_param basic realm dbupdate-interop\n"
                "acl authenticated proxy_auth REQUIRED\n"
                "acl feed_port port 443\n"
                "acl CONNECT method CONNECT\n"
                "http_access deny CONNECT !feed_port\n"
                "http_access allow authenticated\n"
                "http_access deny all\n"
                "cache deny all\n"
                f"pid_filename {d}/squid.pid\n"
                f"cache_log {d}/cache.log\n"
                # user, status, method and URL of each request, as JSON
                'logformat feed {"user":"%un","status":"%>Hs","method":"%rm","url":"%ru"}\n'
                f"access_log stdio:{d}/access.log feed\n"
                "netdb_filename none\n"
                "hosts_file /etc/hosts\n"
                "dns_nameservers 127.0.0.1\n"
                "shutdown_lifetime 1 seconds\n"
                f"coredump_dir {d}\n")

    def start(self):
        _readable_dir(self.directory)
        shutil.chown(self.directory, "proxy", "proxy")
        hashed = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input=self.password.encode(),
                                stdout=subprocess.PIPE, check=True).stdout.decode().strip()
        passwords = os.path.join(self.directory, "passwords")
        with open(passwords, "w", encoding="utf-8") as f:
            f.write(f"{self.user}:{hashed}\n")
        shutil.chown(passwords, "root", "proxy")
        os.chmod(passwords, 0o640)
        conf = os.path.join(self.directory, "squid.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(self.config())
        self.process = subprocess.Popen([SQUID, "-N", "-f", conf], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        wait_until(self._listening, 60, f"squid to listen (see {self.directory}/cache.log)")

    def _listening(self) -> bool:
        if self.process.poll() is not None:
            raise RuntimeError(f"squid exited with {self.process.returncode}: see {self.directory}/cache.log")
        shown = subprocess.run(["ss", "-Htln", "sport", "=", f":{SQUID_PORT}"], stdout=subprocess.PIPE, check=False)
        return b"LISTEN" in shown.stdout

    def requests(self) -> list:
        # squid writes its log lines from a buffer; give it a moment.
        time.sleep(0.2)
        return _read_json_lines(self.access_log)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=30)
