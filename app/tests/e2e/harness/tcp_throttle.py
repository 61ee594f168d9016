"""A loopback TCP forwarder with a token bucket on the way in: it stands in for a slow uplink in
front of a streaming server's RTMP port. Bytes from the client go to the target port at most
`rate` bytes a second, read a segment (1448 bytes) at a time from a socket with a fixed 64 KiB
receive buffer, so the sender feels the limit through TCP's flow control as it would a slow
link; answers from the target pass freely. `set_rate(None)` lifts the limit. It is the
harness's TcpTap, so `arrivals()` holds every read from the client too.

    with TcpThrottle(nginx.rtmp_port) as link:
        server = rtmp_server("slow", link.port, nginx.http_port)
        ...
        link.set_rate(link.rate_over(5) / 2)      # half of what the stream needed so far
        link.reads()     # [(time.monotonic_ns(), bytes, bytes still waiting in the buffer)]
"""
import array
import contextlib
import fcntl
import socket
import termios
import time

from harness.tcp_tap import TcpTap

SEGMENT = 1448
RECEIVE_BUFFER = 64 * 1024


def waiting_bytes(s):
    """Bytes in the receive queue of socket `s` (FIONREAD)."""
    count = array.array("i", [0])
    try:
        fcntl.ioctl(s.fileno(), termios.FIONREAD, count, True)
    except OSError:
        return 0
    return count[0]


class TcpThrottle(TcpTap):
    def __init__(self, target_port, rate=None, segment=SEGMENT, receive_buffer=RECEIVE_BUFFER):
        self.segment = segment
        self._rate = rate   # bytes a second; None: no limit. Guarded by lock.
        self._waiting = []  # bytes left in the receive buffer after each read; guarded by lock
        super().__init__(target_port)
        # On the listener, before any client comes: an accepted socket takes it from there, and
        # its first window is offered for it (a buffer made smaller later drops what a larger
        # window let in, and the sender stalls on retransmissions).
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)

    def set_rate(self, rate):
        with self.lock:
            self._rate = None if rate is None else max(float(rate), float(self.segment))

    def rate(self):
        with self.lock:
            return self._rate

    def reads(self):
        with self.lock:
            return [(at, n, w) for (at, n), w in zip(self._arrivals, self._waiting)]

    def rate_over(self, seconds):
        """Bytes a second that came in during the last `seconds`."""
        since = time.monotonic_ns() - int(seconds * 1e9)
        return sum(n for at, n in self.arrivals() if at >= since) / seconds

    def _relay(self, source, sink, noted):
        if not noted:
            return super()._relay(source, sink, noted)
        tokens, last = 0.0, time.monotonic()
        while True:
            rate = self.rate()
            want = 65536
            if rate is not None:
                # A burst of a twentieth of a second rides over the sleeps' overshoot.
                now = time.monotonic()
                tokens = min(max(8 * self.segment, rate / 20), tokens + (now - last) * rate)
                last = now
                if tokens < self.segment:
                    time.sleep((self.segment - tokens) / rate)
                    continue
                want = self.segment
            try:
                data = source.recv(want)
            except OSError:
                data = b""
            if data:
                if rate is not None:
                    tokens -= len(data)
                with self.lock:
                    self._arrivals.append((time.monotonic_ns(), len(data)))
                    self._waiting.append(waiting_bytes(source))
            if not data:
                break
            try:
                sink.sendall(data)
            except OSError:
                return
        with contextlib.suppress(OSError):
            sink.shutdown(socket.SHUT_WR)
