# SPDX-License-Identifier: Apache-2.0
"""A TCP listener that accepts connections and never sends a byte.

As DB_HOST/DB_PORT it is a MySQL server whose greeting never comes: the job
waits there while a test looks at the process, and `connections` tells
whether the job got as far as connecting at all.
"""

import socket
import threading
import time


class SilentServer:
    """Listens on a loopback port; `connections` counts what connected."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.accepted = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            self.accepted.append(conn)

    def settings(self):
        return dict(DB_USER="u", DB_PASS="secret", DB_HOST="127.0.0.1", DB_PORT=str(self.port), DATABASE="d")

    def wait_for_connection(self, timeout=20):
        deadline = time.monotonic() + timeout
        while self.connections == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.connections > 0

    def close(self):
        self.sock.close()
        for conn in self.accepted:
            conn.close()
