"""A live over a slow uplink, measured from the screen: the real program streams a desktop that
paints its picture number (barcode_painter.py) to two nginx servers, one behind a token-bucket
forwarder (tcp_throttle.py), one direct. After `before` seconds the forwarder is limited to
`share` of the rate the stream needed so far, for `throttle` seconds, then to `after_share` of it
(a link back to its usual capacity, some above the stream's) for `after` seconds. Each
picture's delay screen → server is its arrival in the server's recording (flv_follow.py) less
the time its number was on the screen.

    run = CongestionRun(before=8, throttle=20, after=10).run()
    run.slow.delays_in(run.window("during", last=10))   # seconds, one per picture
    print(run.summary(last=10))

The program's own share of a delay through the forwarder is the delay less the time the
picture's last byte waited in the forwarder's receive buffer: from the first read after which
the bytes come in so far (read and still waiting) reach it, to the read that took it; the
forwarder sends what it reads at once. What the program's socket holds is the program's share.
"""
import asyncio
import bisect
import os
import subprocess
import tempfile
import time

from harness.barcode_painter import read_painted, read_picture_numbers, start_barcode_painter
from harness.flv_follow import FlvFollower
from harness.frontend import Frontend
from harness.live_session import LIVE_ID, DrivenLive, rtmp_server
from harness.nginx import Nginx, wait_until
from harness.tcp_throttle import TcpThrottle

SETTINGS = {"server_check": {"interval": "2"}}
WARNING = "the server takes the stream too slowly"


def percentile(values, share):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class ServerView:
    """What one server received: per picture (arrival ns, delay s, network share s), and what
    ffmpeg said decoding the whole recording (decode_errors, "" when nothing)."""

    def __init__(self, tags, recording, painted, link=None):
        self.tags = tags
        self.recording = recording
        # In the recording's own time base: the picture rate's would fold pictures stamped
        # closer than a picture apart (capture jitter) onto one time, which the muxer reports.
        done = subprocess.run(["ffmpeg", "-v", "error", "-i", recording, "-fps_mode", "passthrough",
                               "-enc_time_base", "-1", "-f", "null", "-"],
                              capture_output=True, timeout=300)
        self.decode_errors = done.stderr.decode(errors="replace").strip() + (
            "" if done.returncode == 0 else " (exit %d)" % done.returncode)
        self.pictures = []
        # (painted number, key picture, arrival ns, delay s, network share s, bytes), in stream
        # order: what two servers of one encoder got is compared picture by picture by the number.
        self.numbered = []
        sizes = {}
        packets = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                  "packet=pts_time,size", "-of", "csv=p=0", recording],
                                 capture_output=True, check=True, timeout=300)
        for line in packets.stdout.decode().split():
            at, size = line.split(",")
            sizes.setdefault(round(float(at) * 1000), int(size))
        self.unread = 0
        arrivals, keys = {}, {}
        for tag in tags:
            if tag.kind == "video" and not tag.header:
                arrivals.setdefault(tag.pts, tag.arrival_ns)
                keys.setdefault(tag.pts, tag.key)
        reads = link.reads() if link else []
        read_times = [at for at, _, _ in reads]
        taken, come = [], []  # bytes read, and bytes come in (read or waiting), after each read
        for _, n, waiting in reads:
            taken.append((taken[-1] if taken else 0) + n)
            come.append(max(come[-1] if come else 0, taken[-1] + waiting))
        for pts, number in read_picture_numbers(recording):
            arrival = arrivals.get(pts)
            if arrival is None or number not in painted:
                self.unread += 1
                continue
            network = 0.0
            last = bisect.bisect_right(read_times, arrival) - 1
            if last >= 0:
                came = bisect.bisect_left(come, taken[last])
                network = (read_times[last] - read_times[came]) / 1e9
            delay = (arrival - painted[number]) / 1e9
            self.pictures.append((arrival, delay, network))
            self.numbered.append((number, keys[pts], arrival, delay, network, sizes.get(pts, 0)))

    def delays_in(self, window):
        lo, hi = window
        return [d for at, d, _ in self.pictures if lo <= at < hi]

    def program_shares_in(self, window):
        lo, hi = window
        return [d - n for at, d, n in self.pictures if lo <= at < hi]

    def pictures_in(self, window):
        lo, hi = window
        return sum(1 for at, _, _ in self.pictures if lo <= at < hi)

    def key_pictures_in(self, window):
        lo, hi = window
        return sum(1 for t in self.tags if t.kind == "video" and not t.header and t.key
                   and lo <= t.arrival_ns < hi)

    def drop_runs(self, whole, window):
        """The runs of pictures that `whole` (the same encoder's stream at a server that took it
        whole) got and this server did not, ending at a picture that arrived here in the window:
        [(painted number before the run, number after it, whether that one is a key picture,
        numbers of the key pictures lost in the run)]."""
        lo, hi = window
        made = [(number, key) for number, key, *_ in whole.numbered]
        numbers = [number for number, _ in made]
        out = []
        for before, after in zip(self.numbered, self.numbered[1:]):
            if not lo <= after[2] < hi:
                continue
            lost = made[bisect.bisect_right(numbers, before[0]):bisect.bisect_left(numbers, after[0])]
            if lost:
                out.append((before[0], after[0], after[1], [number for number, key in lost if key]))
        return out

    def passages_in(self, window, rate):
        """Seconds each picture that arrived in the window takes to pass at `rate` bytes a second."""
        lo, hi = window
        return [size / rate for _, _, at, _, _, size in self.numbered if lo <= at < hi]

    def queue_waits_in(self, whole, window, rate):
        """Per picture that arrived in the window and at `whole` too (the same encoder's stream
        at a server reached directly), in seconds: this server's delay, less the network's share,
        the direct server's delay of that picture (the capture and encoding both paths share)
        and the picture's own passage at `rate` bytes a second: how long it waited in the
        program's queue and socket behind the units before it."""
        lo, hi = window
        direct = {number: delay for number, _, _, delay, *_ in whole.numbered}
        return [delay - network - direct[number] - size / rate
                for number, _, at, delay, network, size in self.numbered
                if lo <= at < hi and number in direct]

    def key_pictures_per_second(self, window):
        """Key pictures that arrived in the window, a second."""
        lo, hi = window
        return self.key_pictures_in(window) / ((hi - lo) / 1e9)

    def longest_picture_gap_ms(self, window):
        """The longest step in stamps from a picture to the next, of the pictures that arrived in
        the window and the one before them: how long a viewer's picture stood still after a drop."""
        lo, hi = window
        pictures = [t for t in self.tags if t.kind == "video" and not t.header and t.arrival_ns < hi]
        first = next((i for i, t in enumerate(pictures) if t.arrival_ns >= lo), len(pictures))
        times = [t.dts for t in pictures[max(first - 1, 0):]]
        return max((b - a for a, b in zip(times, times[1:])), default=float("inf"))

    def longest_sound_step_ms(self):
        times = [t.dts for t in self.tags if t.kind == "audio" and not t.header]
        return max((b - a for a, b in zip(times, times[1:])), default=float("inf"))



class CongestionRun:
    def __init__(self, before=8.0, throttle=20.0, after=10.0, share=0.5, after_share=1.5,
                 keep_dir=None):
        self.before, self.throttle, self.after, self.share = before, throttle, after, share
        self.after_share = after_share
        self.keep_dir = keep_dir
        self.marks = {}
        self.pushes = []
        self.limit = None

    def window(self, phase, last=None, skip=0.0):
        """(lo, hi) monotonic ns of a phase: "before", "during" (its `last` seconds if given) or
        "after" (from `skip` seconds past the throttle's end)."""
        s = 1_000_000_000
        if phase == "before":
            return self.marks["steady"], self.marks["throttled"]
        if phase == "during":
            hi = self.marks["freed"]
            return (hi - int(last * s) if last else self.marks["throttled"]), hi
        return self.marks["freed"] + int(skip * s), self.marks["ended"]

    def run(self):
        with tempfile.TemporaryDirectory(prefix="corvane-congestion-") as scratch, \
                DrivenLive(SETTINGS, own_display=True) as live:
            times_path = os.path.join(scratch, "painted.txt")
            start_barcode_painter(live.xvfb, times_path)
            direct = live.own(Nginx().start())
            link = live.own(TcpThrottle(live.nginx.rtmp_port))
            followers = [FlvFollower(live.nginx, LIVE_ID).start(), FlvFollower(direct, LIVE_ID).start()]
            servers = [rtmp_server("slow", link.port, live.nginx.http_port),
                       rtmp_server("direct", direct.rtmp_port, direct.http_port)]
            asyncio.run(asyncio.wait_for(self._session(live, servers, followers, link),
                                         self.before + self.throttle + self.after + 240))
            # The slow server takes the last of the stream from the forwarder's buffer after the
            # program has gone: the recordings are read whole once neither server publishes it.
            wait_until(lambda: not any(LIVE_ID in s.publishers() for s in (live.nginx, direct)), 30)
            tags = [f.stop() for f in followers]
            painted = read_painted(times_path)
            self.log = live.installation.log_text()
            self.slow = ServerView(tags[0], followers[0].path, painted, link)
            self.direct = ServerView(tags[1], followers[1].path, painted)
            if self.keep_dir:
                os.makedirs(self.keep_dir, exist_ok=True)
                for name, f in (("slow", followers[0]), ("direct", followers[1])):
                    subprocess.run(["cp", f.path, os.path.join(self.keep_dir, name + ".flv")], check=True)
        return self

    async def _session(self, live, servers, followers, link):
        async with Frontend.connect(live.url) as fe:
            check = await live.open(fe, 0, servers)
            assert check["code"] == 1 and len(check["data"]) == 2, check
            await fe.send(116, {"enable": 0})   # the desktop alone: its barcode stays whole
            await fe.expect(116)
            code, _ = await live.switch(fe, 2)
            assert code == 1, live.installation.log_tail()
            await asyncio.to_thread(wait_until, lambda: all(f.first("video") for f in followers), 30)
            assert all(f.first("video") for f in followers), "no picture at a server"
            self.marks["live"] = time.monotonic_ns()
            await asyncio.sleep(2)  # past the start's own burst
            self.marks["steady"] = time.monotonic_ns()
            await asyncio.sleep(self.before)
            self.stream_rate = link.rate_over(self.before)
            self.limit = self.stream_rate * self.share
            link.set_rate(self.limit)
            self.marks["throttled"] = time.monotonic_ns()
            await asyncio.sleep(self.throttle)
            link.set_rate(self.stream_rate * self.after_share)
            self.marks["freed"] = time.monotonic_ns()
            await asyncio.sleep(self.after)
            self.marks["ended"] = time.monotonic_ns()
            self.pushes = [p["data"] for p in fe.of_type(202)]
            await live.switch(fe, 3)
            await fe.send(110, {"state": 4})
            await asyncio.wait_for(fe.closed.wait(), 30)

    def dropped_pictures(self):
        return max((p.get("droppedPictures", 0) for p in self.pushes), default=0)

    def warnings(self):
        return self.log.count(WARNING)

    def figures(self, last):
        """{(server, phase): (p50, p95)} of the delays, and of the program's share ("program")."""
        windows = {"before": self.window("before"), "during": self.window("during", last=last),
                   "after": self.window("after", skip=5)}
        out = {}
        for phase, w in windows.items():
            for name, values in (("slow", self.slow.delays_in(w)),
                                 ("program", self.slow.program_shares_in(w)),
                                 ("direct", self.direct.delays_in(w))):
                out[(name, phase)] = (percentile(values, 0.5), percentile(values, 0.95), len(values))
        return out

    def summary(self, last):
        lines = ["stream %.0f kbit/s; limited to %.0f kbit/s (%.0f %%) for %g s, then to %.0f %%" % (
            self.stream_rate * 8 / 1000, self.limit * 8 / 1000, self.share * 100, self.throttle,
            self.after_share * 100)]
        labels = {"slow": "screen -> throttled server", "program": "program's share (throttled)",
                  "direct": "screen -> direct server"}
        phases = {"before": "before", "during": "last %g s of the limit" % last,
                  "after": "from 5 s after the limit"}
        figures = self.figures(last)
        for name, label in labels.items():
            for phase, text in phases.items():
                p50, p95, n = figures[(name, phase)]
                lines.append("%-30s %-24s p50 %5.2f s  p95 %5.2f s  (%d pictures)" % (
                    label, text, p50, p95, n))
        during = self.window("during", last=last)
        lines.append("key pictures a second while limited: throttled %.2f, direct %.2f; longest "
                     "step between the throttled server's pictures %d ms" % (
                         self.slow.key_pictures_per_second(during),
                         self.direct.key_pictures_per_second(during),
                         self.slow.longest_picture_gap_ms(during)))
        drops = self.slow.drop_runs(self.direct, during)
        waits = self.slow.queue_waits_in(self.direct, during, self.limit)
        lines.append("while limited: pictures throttled %d of the direct's %d; %d drops, %d of them "
                     "with a key picture lost; wait in the program beyond the direct's way and the "
                     "picture's passage p50 %.2f s, p95 %.2f s" % (
                         self.slow.pictures_in(during), self.direct.pictures_in(during),
                         len(drops), sum(1 for d in drops if d[3]), percentile(waits, 0.5),
                         percentile(waits, 0.95)))
        lines.append("pictures dropped (202 push): %d; congestion warnings in the log: %d" % (
            self.dropped_pictures(), self.warnings()))
        lines.append("longest sound step: throttled %d ms, direct %d ms" % (
            self.slow.longest_sound_step_ms(), self.direct.longest_sound_step_ms()))
        lines.append("pictures without a readable number: throttled %d, direct %d" % (
            self.slow.unread, self.direct.unread))
        return "\n".join(lines)
