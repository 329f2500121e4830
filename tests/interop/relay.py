# SPDX-License-Identifier: Apache-2.0
"""A TCP relay on loopback that passes one connection after another to a
server and keeps what the server sent, for rows that must show which login
the server asked for (an authentication switch names its plugin in clear).

    with Relay("127.0.0.1", server_port) as relay:
        ...  # the job connects to relay.port
        relay.from_server   # bytes the server sent, all connections joined
"""

from __future__ import annotations

import socket
import threading


class Relay:
    def __init__(self, host: str, port: int):
        self.target = (host, port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.from_server = b""
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.listener.close()
        self._thread.join(timeout=10)

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # closed by __exit__
            with client, socket.create_connection(self.target, timeout=30) as server:
                up = threading.Thread(target=self._pump, args=(client, server, False), daemon=True)
                up.start()
                self._pump(server, client, True)
                up.join(timeout=30)

    def _pump(self, source, sink, record: bool):
        try:
            while data := source.recv(65536):
                if record:
                    with self._lock:
                        self.from_server += data
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class SwitchWatch:
    """For one row at a time: `before` puts a relay in front of `server` and
    gives its port to the row; `switched_to(plugin)` is the row's check that
    the server asked for `plugin` by an authentication switch (0xFE, the
    plugin's name, a zero byte)."""

    def __init__(self, server):
        self.server = server
        self.relay = None

    def before(self, target) -> int:
        self.relay = Relay(self.server.host, self.server.port).__enter__()
        return self.relay.port

    def switched_to(self, plugin: str):
        def check(target):
            self.relay.__exit__()
            switched = b"\xfe" + plugin.encode() + b"\x00" in self.relay.from_server
            if switched:
                return [], f"the server switched the login to {plugin}"
            return [f"the server sent no switch to {plugin}"], f"no switch to {plugin}"
        return check
