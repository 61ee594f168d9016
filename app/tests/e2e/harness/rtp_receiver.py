"""An RTP server for tests: takes RTP over TCP (RFC 4571 framing) on a free loopback port and
serves the liveness page over HTTP beside it, sharing no code with the program.

It checks every packet as it arrives (RTP version 2, one SSRC per connection, consecutive
sequence numbers per payload type within a connection, H.264 timestamps of whole milliseconds
on the 90 kHz clock that never go back, the marker bit on the last packet of each picture and
only there, each AAC frame exactly 1024 ticks of the 44.1 kHz clock after the one before, or
after a gap more than one and a half frames after it, never less) and rebuilds what it carried:
H.264 as Annex B (single NAL unit, STAP-A and FU-A packets) and AAC (RFC 3640 AAC-hbr) as ADTS,
for ffprobe to decode. `audio_steps` counts the steps between AAC frames by their size.

    with RtpReceiver() as server:
        ...
        server.stats()   # {"connections", "ssrcs", "video_ms", "audio_ms", "errors", ...}

`serve()` drives one from another language over standard input and output (see there).
"""

import http.server
import json
import os
import socket
import socketserver
import struct
import tempfile
import threading

H264_PT = 96
AAC_PT = 97
AAC_FRAME_TICKS = 1024


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def adts_header(length, rate_index=4, channels=2):
    """ADTS header of an AAC LC frame of `length` bytes (44100 Hz stereo by default)."""
    full = length + 7
    return bytes([0xFF, 0xF1, (1 << 6) | (rate_index << 2) | (channels >> 2),
                  ((channels & 3) << 6) | (full >> 11), (full >> 3) & 0xFF,
                  ((full & 7) << 5) | 0x1F, 0xFC])


class _Connection:
    """What one TCP connection carried."""

    def __init__(self, receiver, index):
        self.receiver = receiver
        self.index = index
        self.ssrc = None
        self.last_seq = {}
        self.video_ts = None      # timestamp of the picture being gathered
        self.video_marked = True  # the previous video packet closed its picture
        self.fu = None            # NAL unit being rebuilt from FU-A fragments
        self.picture_key = False  # the picture being gathered holds an IDR slice
        self.pictures = 0
        self.au = None            # AAC frame being rebuilt from fragments: [size, bytes]
        self.audio_ts = None      # timestamp of the last whole AAC frame

    def error(self, text):
        self.receiver._error("connection %d: %s" % (self.index, text))

    def packet(self, p):
        r = self.receiver
        if len(p) < 12:
            return self.error("short packet of %d bytes" % len(p))
        if p[0] >> 6 != 2:
            return self.error("version %d" % (p[0] >> 6))
        if p[0] & 0x3F:
            self.error("padding, extension or CSRC set: 0x%02x" % p[0])
        marker = bool(p[1] & 0x80)
        pt = p[1] & 0x7F
        seq, ts, ssrc = struct.unpack("!HII", p[2:12])
        if self.ssrc is None:
            self.ssrc = ssrc
            with r.lock:
                r.ssrcs.append(ssrc)
        elif ssrc != self.ssrc:
            self.error("SSRC %d after %d" % (ssrc, self.ssrc))
        last = self.last_seq.get(pt)
        if last is not None and seq != (last + 1) & 0xFFFF:
            self.error("payload type %d: sequence %d after %d" % (pt, seq, last))
        self.last_seq[pt] = seq
        with r.lock:
            r.packets += 1
        payload = p[12:]
        if pt == H264_PT:
            self.video(payload, ts, marker)
        elif pt == AAC_PT:
            self.audio(payload, ts, marker)
        else:
            self.error("payload type %d" % pt)

    def video(self, payload, ts, marker):
        r = self.receiver
        if ts % 90:
            self.error("video timestamp %d is not a whole millisecond" % ts)
        if self.video_ts is not None and ts != self.video_ts and not self.video_marked:
            self.error("picture at %d ended without the marker bit" % self.video_ts)
        if self.video_ts is not None and ts == self.video_ts and self.video_marked:
            self.error("picture at %d goes on after its marker bit" % ts)
        if self.video_ts is not None and (ts - self.video_ts) & 0x80000000:
            self.error("video timestamp %d after %d goes back" % (ts, self.video_ts))
        self.video_ts = ts
        self.video_marked = marker
        if not payload:
            return self.error("empty H.264 payload")
        kind = payload[0] & 0x1F
        nals = []
        if 1 <= kind <= 23:
            nals.append(payload)
        elif kind == 24:  # STAP-A
            i = 1
            while i + 2 <= len(payload):
                (size,) = struct.unpack("!H", payload[i:i + 2])
                nals.append(payload[i + 2:i + 2 + size])
                i += 2 + size
        elif kind == 28:  # FU-A
            start, end = payload[1] & 0x80, payload[1] & 0x40
            if start:
                if self.fu is not None:
                    self.error("FU-A start inside another unit")
                self.fu = bytearray([(payload[0] & 0xE0) | (payload[1] & 0x1F)])
            elif self.fu is None:
                return self.error("FU-A fragment without its start")
            self.fu += payload[2:]
            if end:
                nals.append(bytes(self.fu))
                self.fu = None
            elif marker:
                self.error("marker bit inside a fragmented unit")
        else:
            return self.error("H.264 packet type %d" % kind)
        with r.lock:
            for nal in nals:
                r.h264.write(b"\x00\x00\x00\x01" + nal)
                if nal[0] & 0x1F == 5:
                    self.picture_key = True
                    if ts not in r._keys:
                        r._keys.add(ts)
                        r.key_ms.append(ts // 90)
            if marker:
                r.video_ms.append(ts // 90)
                if self.pictures == 0:
                    r.first_pictures.append({"ms": ts // 90, "key": self.picture_key})
                self.pictures += 1
                self.picture_key = False
            r.h264.flush()

    def audio(self, payload, ts, marker):
        r = self.receiver
        ms = round(ts / 44.1)
        if len(payload) < 4 or struct.unpack("!H", payload[:2])[0] != 16:
            return self.error("AU headers of %r" % payload[:4])
        size = (payload[2] << 5) | (payload[3] >> 3)
        data = payload[4:]
        if self.au is None:
            self.au = [size, bytearray()]
        elif self.au[0] != size:
            self.error("AU size %d inside a frame of %d" % (size, self.au[0]))
        self.au[1] += data
        if len(self.au[1]) >= self.au[0]:
            if not marker:
                self.error("AAC frame at %d ended without the marker bit" % ts)
            if len(self.au[1]) != self.au[0]:
                self.error("AAC frame of %d bytes, AU size %d" % (len(self.au[1]), self.au[0]))
            frame = bytes(self.au[1])
            self.au = None
            if self.audio_ts is not None:
                step = (ts - self.audio_ts) & 0xFFFFFFFF
                if step & 0x80000000:
                    self.error("AAC frame at %d goes back %d ticks after %d"
                               % (ts, 2**32 - step, self.audio_ts))
                elif step != AAC_FRAME_TICKS and step <= AAC_FRAME_TICKS * 3 // 2:
                    self.error("AAC frame at %d comes %d ticks after %d, not %d"
                               % (ts, step, self.audio_ts, AAC_FRAME_TICKS))
                with r.lock:
                    r.audio_steps[step] = r.audio_steps.get(step, 0) + 1
            self.audio_ts = ts
            with r.lock:
                r.aac.write(adts_header(len(frame)) + frame)
                r.aac.flush()
                r.audio_ms.append(ms)
        elif marker:
            self.error("marker bit inside a fragmented AAC frame")


class RtpReceiver:
    def __init__(self, folder=None):
        self.folder = folder or tempfile.mkdtemp(prefix="rtp-receiver-")
        self.lock = threading.Lock()
        self.rtp_port = free_port()
        self.alive = True
        self.page_requests = 0  # GETs of the liveness page, answered or not
        self.hangup = False  # connections are closed as soon as they are taken
        self.paused = threading.Event()
        self.paused.set()  # set: reading
        self.connections = 0
        self.open = 0  # connections the sender has not closed yet
        self.ssrcs = []
        self.packets = 0
        self.video_ms, self.audio_ms, self.key_ms, self.errors = [], [], [], []
        self.first_pictures = []  # per connection that carried pictures: {"ms", "key"}
        self.audio_steps = {}  # ticks between consecutive AAC frames of a connection: count
        self._keys = set()
        self.h264_path = os.path.join(self.folder, "video.h264")
        self.aac_path = os.path.join(self.folder, "audio.aac")
        self.h264 = open(self.h264_path, "wb")
        self.aac = open(self.aac_path, "wb")
        self._listener = None
        self._sockets = []
        self._conns = []
        self._threads = []
        receiver = self

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with receiver.lock:
                    receiver.page_requests += 1
                code = 200 if receiver.alive else 404
                body = b"ok" if code == 200 else b"gone"
                self.send_response(code)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        socketserver.TCPServer.allow_reuse_address = True
        self._http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        self.http_port = self._http.server_address[1]
        threading.Thread(target=self._http.serve_forever, daemon=True).start()
        self.listen()

    def _error(self, text):
        with self.lock:
            if len(self.errors) < 100:
                self.errors.append(text)

    def listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.rtp_port))
        s.listen(8)
        self._listener = s
        t = threading.Thread(target=self._accept, args=(s,), daemon=True)
        t.start()
        self._threads.append(t)

    def refuse(self):
        """Closes the RTP port and every connection: connections are refused from now on."""
        s, self._listener = self._listener, None
        if s:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        with self.lock:
            sockets, self._sockets = self._sockets, []
            self._conns = []
        for c in sockets:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def go_away(self):
        """As a receiver that ended: its liveness page answers 404 and its RTP port refuses."""
        self.alive = False
        self.refuse()

    def restart(self):
        """As a server process that ended and came back on its port."""
        self.refuse()
        self.listen()

    def _accept(self, listener):
        while True:
            try:
                c, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                index = self.connections
                if self.hangup:
                    c.close()
                    continue
                self._sockets.append(c)
                conn = _Connection(self, index)
                self._conns.append((c, conn))
            threading.Thread(target=self._read, args=(c, conn), daemon=True).start()

    def collide(self):
        """Tells every connection that its SSRC is in use by another source here: an RTCP
        receiver report under that SSRC (RFC 3550, 8.2)."""
        with self.lock:
            conns = [(c, conn.ssrc) for c, conn in self._conns if conn.ssrc is not None]
        for c, ssrc in conns:
            report = struct.pack("!BBHI", 0x80, 201, 1, ssrc)
            try:
                c.sendall(struct.pack("!H", len(report)) + report)
            except OSError:
                pass

    def _read(self, c, conn):
        with self.lock:
            self.open += 1
        buffer = b""
        while True:
            self.paused.wait()
            try:
                data = c.recv(65536)
            except OSError:
                break
            if not data:
                break
            buffer += data
            while len(buffer) >= 2:
                (size,) = struct.unpack("!H", buffer[:2])
                if len(buffer) < 2 + size:
                    break
                conn.packet(buffer[2:2 + size])
                buffer = buffer[2 + size:]
        if buffer:
            conn.error("connection ended inside a frame")
        with self.lock:
            self.open -= 1

    def pause(self, paused):
        """Stops (or resumes) reading, so what the sender writes backs up in the connection."""
        if paused:
            self.paused.clear()
        else:
            self.paused.set()

    def stats(self):
        with self.lock:
            return {"connections": self.connections, "open": self.open, "ssrcs": list(self.ssrcs),
                    "packets": self.packets, "video_ms": list(self.video_ms),
                    "audio_ms": list(self.audio_ms), "key_ms": list(self.key_ms),
                    "first_pictures": list(self.first_pictures),
                    "audio_steps": {str(k): v for k, v in sorted(self.audio_steps.items())},
                    "errors": list(self.errors), "h264": self.h264_path, "aac": self.aac_path,
                    "page_requests": self.page_requests}

    def close(self):
        self.paused.set()
        self.refuse()
        self._http.shutdown()
        self._http.server_close()
        with self.lock:
            self.h264.close()
            self.aac.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def serve():
    """One receiver for a test in another language, driven over standard input and output.

    First line out: {"rtp_port", "http_port", "folder", "pid"}. Commands in, each answered with
    one line: "alive 1" / "alive 0" (the liveness page answers 200 or 404), "refuse" (the RTP
    port closes), "restart" (closed and opened again), "hangup 1" / "hangup 0" (new connections
    are closed at once, or kept), "collide" (an RTCP report under each connection's SSRC),
    "pause" / "resume" (reading), "stats" (a JSON object), "stop". End of input stops the
    receiver too.
    """
    import sys
    server = RtpReceiver()
    try:
        print(json.dumps({"rtp_port": server.rtp_port, "http_port": server.http_port,
                          "folder": server.folder, "pid": os.getpid()}), flush=True)
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "alive":
                server.alive = words[1:] == ["1"]
                print("ok", flush=True)
            elif words[0] == "hangup":
                server.hangup = words[1:] == ["1"]
                print("ok", flush=True)
            elif words[0] == "collide":
                server.collide()
                print("ok", flush=True)
            elif words[0] == "refuse":
                server.refuse()
                print("ok", flush=True)
            elif words[0] == "restart":
                server.restart()
                print("ok", flush=True)
            elif words[0] in ("pause", "resume"):
                server.pause(words[0] == "pause")
                print("ok", flush=True)
            elif words[0] == "stats":
                print(json.dumps(server.stats()), flush=True)
            elif words[0] == "stop":
                break
            else:
                print("error unknown command", flush=True)
    finally:
        server.close()
        print("stopped", flush=True)


if __name__ == "__main__":
    serve()
