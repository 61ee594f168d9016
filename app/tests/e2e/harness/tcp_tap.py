"""A loopback TCP relay that notes when bytes pass: it listens on a free port, forwards every
connection to the target port and records each read from the client side as (time.monotonic_ns(),
byte count), on the clock of std::chrono::steady_clock.

    with TcpTap(server.rtmp_port) as tap:
        ... connect to tap.port ...
        tap.arrivals()   # [(ns, bytes)], oldest first, over all connections
"""

import contextlib
import socket
import threading
import time


class TcpTap:
    def __init__(self, target_port, host="127.0.0.1"):
        self.target = (host, target_port)
        self.lock = threading.Lock()
        self._arrivals = []
        self._sockets = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind((host, 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(self.target, timeout=5)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self._sockets += [client, upstream]
            for source, sink, noted in ((client, upstream, True), (upstream, client, False)):
                t = threading.Thread(target=self._relay, args=(source, sink, noted), daemon=True)
                t.start()
                self._threads.append(t)

    def _relay(self, source, sink, noted):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if noted and data:
                at = time.monotonic_ns()
                with self.lock:
                    self._arrivals.append((at, len(data)))
            try:
                if not data:
                    sink.shutdown(socket.SHUT_WR)
                    return
                sink.sendall(data)
            except OSError:
                return

    def arrivals(self):
        with self.lock:
            return list(self._arrivals)

    def close(self):
        # Shutting the listener down wakes the blocked accept.
        with self.lock:
            sockets, self._sockets = [self._listener] + self._sockets, []
        for s in sockets:
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)
            s.close()
        for t in self._threads:
            t.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
