# SPDX-License-Identifier: Apache-2.0
"""The check's own network and mount namespace (made by check.py with
unshare --net --mount): loopback only, and a hosts file of its own bound
over /etc/hosts, which maps the feed's and the mirror's names to the nginx
addresses of interop.web. Nothing of it reaches the host's namespaces.
"""

from __future__ import annotations

import os
import subprocess

from fixtures.feed import make_certs

_hosts_file = None


def enter(scratch: str):
    """Brings loopback up (all of 127.0.0.0/8 is then local) and binds a
    hosts file of the check over /etc/hosts."""
    global _hosts_file
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    _hosts_file = os.path.join(scratch, "hosts")
    map_feed("127.0.0.80", "127.0.0.80")
    os.chmod(_hosts_file, 0o644)
    subprocess.run(["mount", "--bind", _hosts_file, "/etc/hosts"], check=True)


def map_feed(feed_address: str, mirror_address: str):
    """Points the feed's name at `feed_address` and the mirror's at
    `mirror_address`. Written in place: the bind mount holds the file's
    inode."""
    with open(_hosts_file, "w", encoding="ascii") as f:
        f.write(f"127.0.0.1\tlocalhost\n::1\tlocalhost\n{feed_address}\t{make_certs.FEED_HOST}\n"
                f"{mirror_address}\t{make_certs.MIRROR_HOST}\n")
