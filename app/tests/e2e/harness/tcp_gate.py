"""A TCP port on loopback whose conduct the test switches while it runs: it stands in for a
streaming server's RTMP port that misbehaves, and can become the real server later.

Modes, applied to connections accepted from then on:
- "hold": accepts and reads everything, never answers (a black hole);
- "reset": accepts and resets the connection at once;
- "noise": answers the RTMP handshake with random bytes, then reads and never answers;
- "forward": passes bytes both ways to `target` (a port on 127.0.0.1, or a list of them, one
  connection to each in turn).

cut() ends the connections that stand, as a server that goes away does.

    with TcpGate("hold") as gate:
        server = {"id": "b", "ips": ["127.0.0.1"], "rtmpPort": gate.port, ...}
        ...
        gate.set_mode("forward", nginx.rtmp_port)

Only threads run here; close() closes every socket, which ends them.
"""
import os
import socket
import struct
import threading


def _shut(s):
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


class TcpGate:
    def __init__(self, mode="hold", target=None):
        self.lock = threading.Lock()
        self._mode, self._target = mode, target
        self.accepted = 0
        self._sockets = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def set_mode(self, mode, target=None):
        with self.lock:
            self._mode, self._target = mode, target

    def accepted_count(self):
        with self.lock:
            return self.accepted

    def _accept(self):
        while True:
            try:
                c, _ = self._listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                mode, target, turn = self._mode, self._target, self.accepted - 1
                self._sockets.append(c)
            if mode == "reset":
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()
            elif mode == "noise":
                threading.Thread(target=self._noise, args=(c,), daemon=True).start()
            elif mode == "forward":
                if isinstance(target, (list, tuple)):
                    target = target[turn % len(target)]
                threading.Thread(target=self._forward, args=(c, target), daemon=True).start()
            else:
                threading.Thread(target=self._drain, args=(c,), daemon=True).start()

    @classmethod
    def _noise(cls, c):
        """C0 and C1 are read; S0, S1 and S2 are random."""
        try:
            got = 0
            while got < 1537:
                data = c.recv(1537 - got)
                if not data:
                    return
                got += len(data)
            c.sendall(os.urandom(1 + 2 * 1536))
        except OSError:
            return
        cls._drain(c)

    def cut(self, mode="reset"):
        """Ends every connection that stands: "reset" resets them, "close" closes them in order;
        connections accepted from then on are reset until set_mode."""
        self.set_mode("reset")
        with self.lock:
            sockets, self._sockets = self._sockets, []
        for s in sockets:
            try:
                if mode == "reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                # A socket that a thread is reading stays open through close() alone.
                s.shutdown(socket.SHUT_RDWR)
                s.close()
            except OSError:
                pass

    @staticmethod
    def _drain(c):
        try:
            while c.recv(65536):
                pass
        except OSError:
            pass

    def _forward(self, c, target):
        try:
            up = socket.create_connection(("127.0.0.1", target), timeout=5)
        except OSError:
            c.close()
            return
        up.settimeout(None)
        with self.lock:
            self._sockets.append(up)

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            _shut(src)
            _shut(dst)

        threading.Thread(target=pump, args=(up, c), daemon=True).start()
        pump(c, up)

    def close(self):
        _shut(self._listener)  # wakes the accepting thread
        self._listener.close()
        with self.lock:
            sockets, self._sockets = self._sockets, []
        for s in sockets:
            _shut(s)
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
