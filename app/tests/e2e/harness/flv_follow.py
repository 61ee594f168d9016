"""Follows a stream at the server: reads nginx's recording of it while nginx writes it, and stamps
each FLV tag with CLOCK_MONOTONIC (time.monotonic_ns) once the whole tag is in the file.

nginx writes a recorded tag in the same step as it relays it to players, so a tag's stamp is when
the server had the whole picture (or sound frame): no player's buffer is in the figure. The file
is read every `period_s`; the largest gap between two reads is kept (`max_gap_ms`, `gaps_ms`), so
the reader's own hold is measured, not assumed.

    follower = FlvFollower(server, "key").start()
    ...
    tags = follower.stop()      # [Tag], in stream order
"""
import os
import threading
import time


class Tag:
    __slots__ = ("kind", "dts", "cts", "key", "header", "arrival_ns")

    def __init__(self, kind, dts, cts, key, header, arrival_ns):
        self.kind = kind            # "video" or "audio"
        self.dts = dts              # milliseconds, the tag's timestamp
        self.cts = cts              # composition offset (video), milliseconds
        self.key = key              # a key picture (video)
        self.header = header        # a sequence header, not media
        self.arrival_ns = arrival_ns

    @property
    def pts(self):
        return self.dts + self.cts


def parse_tags(data, at, arrival_ns, out):
    """Appends every complete tag of data from offset `at`; returns the offset after the last."""
    while at + 11 <= len(data):
        kind, size = data[at], int.from_bytes(data[at + 1:at + 4], "big")
        end = at + 11 + size + 4
        if end > len(data):
            break
        dts = int.from_bytes(data[at + 4:at + 7], "big") | (data[at + 7] << 24)
        body = data[at + 11:at + 11 + size]
        if kind == 9 and len(body) >= 5 and body[0] & 0x0F == 7:
            cts = int.from_bytes(body[2:5], "big")
            if cts & 0x800000:
                cts -= 1 << 24
            out.append(Tag("video", dts, cts, body[0] >> 4 == 1, body[1] == 0, arrival_ns))
        elif kind == 8 and len(body) >= 2:
            out.append(Tag("audio", dts, 0, False, body[0] >> 4 == 10 and body[1] == 0,
                           arrival_ns))
        at = end
    return at


class FlvFollower:
    def __init__(self, server, stream, period_s=0.001):
        self.server = server
        self.stream = stream
        self.period_s = period_s
        self.tags = []
        self.gaps_ms = []
        self.path = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._known = set(self.server.recordings(self.stream))
        self._thread.start()
        return self

    def first(self, kind, media=True):
        """The first tag of a kind (media only, unless media is False), or None."""
        return next((t for t in list(self.tags) if t.kind == kind and not (media and t.header)),
                    None)

    def max_gap_ms(self):
        return max(self.gaps_ms) if self.gaps_ms else 0.0

    def _run(self):
        # The recording made after start: the newest file of the stream not there before.
        while not self._stop.is_set() and self.path is None:
            fresh = [p for p in self.server.recordings(self.stream) if p not in self._known]
            if fresh:
                self.path = fresh[-1]
            else:
                time.sleep(self.period_s)
        if self.path is None:
            return
        data = bytearray()
        at = 13  # past the FLV header and the first back-pointer
        last = time.monotonic_ns()
        with open(self.path, "rb") as f:
            while True:
                chunk = f.read()
                now = time.monotonic_ns()
                self.gaps_ms.append((now - last) / 1e6)
                last = now
                if chunk:
                    data += chunk
                    at = parse_tags(data, at, now, self.tags)
                elif self._stop.is_set():
                    return
                time.sleep(self.period_s)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        return self.tags
