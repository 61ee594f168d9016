"""Live viewers over HLS: nginx-rtmp's HLS (Nginx(hls=True)) played by hls.js in headless
chromium, each picture's barcode (barcode_painter.py on the desktop) read back in the page, so a
picture's latency is the time it was on the page less the time it was on the screen. Beside it,
the ffmpeg CLI as the peer that publishes the same desktop to the same server.

    serve_viewer(server)                       # the page and hls.js into the server's html
    with Chromium(1280, 800) as browser:
        page = HlsPage(browser, server)        # one page: a background tab draws nothing
        viewer = page.add("corvanedemo")
        ...
        viewer.latencies(painted, since_ns)    # seconds, one per picture shown since
    peer = FfmpegPeer(xvfb, server.rtmp_url("peer")).start()   # ended by its pid
    playlists = PlaylistWatch(server, ["corvanedemo", "peer"]).start()
    playlists.durations("peer")                # EXTINF of each segment seen, in order

hls.js comes from app/tests/e2e/browser/hls (package.json, installed by scripts/install-deps).
"""
import json
import os
import shutil
import signal
import subprocess
import threading
import time

from harness.congestion import percentile  # noqa: F401 (the viewers' figures)
from harness.nginx import http_get

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, "..", "browser", "hls_viewer.html")
HLS_JS = os.path.join(HERE, "..", "browser", "hls", "node_modules", "hls.js", "dist", "hls.min.js")
# time.time_ns() - time.monotonic_ns(): the page stamps with Date.now(), the painter with the
# monotonic clock.
WALL_OFFSET_NS = time.time_ns() - time.monotonic_ns()


def figures(values):
    """The median and 95th percentile of seconds, and their count, for a line of figures."""
    return "p50 %.2f s, p95 %.2f s (%d)" % (percentile(values, 0.5), percentile(values, 0.95),
                                             len(values))


def serve_viewer(server):
    """Puts the viewer page and hls.js where `server` serves its HTML."""
    if not os.path.exists(HLS_JS):
        raise RuntimeError("hls.js is missing at %s: run scripts/install-deps" % HLS_JS)
    shutil.copyfile(PAGE, os.path.join(server.html_dir, "hls_viewer.html"))
    shutil.copyfile(HLS_JS, os.path.join(server.html_dir, "hls.min.js"))


class HlsPage:
    """One page of chromium `browser` holding the viewers, served by `server`."""

    def __init__(self, browser, server):
        self.server = server
        self.page = browser.open(server.http_url("hls_viewer.html"))
        self.page.wait_for("window.hlsSupported !== undefined", timeout=30)
        if not self.page.evaluate("window.hlsSupported"):
            raise RuntimeError("this chromium has no Media Source Extensions for hls.js")
        self._count = 0

    def add(self, name, server=None):
        """A new viewer of the HLS of `name`, at the page's server or at `server`."""
        self._count += 1
        viewer = HlsViewer(self.page, "v%d" % self._count)
        src = server.hls_url(name) if server else "/hls/%s.m3u8" % name
        self.page.evaluate("addViewer(%s, %s)" % (json.dumps(viewer.id), json.dumps(src)))
        return viewer


class HlsViewer:
    """One video of an HlsPage."""

    def __init__(self, page, id_):
        self.page, self.id = page, id_

    def shown(self):
        """[(picture number, monotonic ns when it was on the page)], in order."""
        return [(n, int(at * 1_000_000) - WALL_OFFSET_NS)
                for n, at in self.page.evaluate("viewers[%s].shown" % json.dumps(self.id))]

    def state(self):
        return self.page.evaluate(
            "(v => ({reloads: v.reloads, unread: v.unread, errors: v.errors.slice(-4),"
            " shown: v.shown.length, hls: v.info()}))(viewers[%s])" % json.dumps(self.id))

    def gaps(self):
        """[(monotonic ns of the picture before, seconds until the next one was drawn)] of each
        pause of the page's pictures over 0.25 s."""
        return [(int(at * 1_000_000) - WALL_OFFSET_NS, ms / 1000)
                for at, ms in self.page.evaluate("viewers[%s].gaps" % json.dumps(self.id))]

    def errors(self):
        """[(monotonic ns, "type details [fatal]")] of every hls.js error."""
        return [(int(at * 1_000_000) - WALL_OFFSET_NS, text)
                for at, text in self.page.evaluate("viewers[%s].errors" % json.dumps(self.id))]

    def latencies(self, painted, since_ns=0, until_ns=None):
        """Seconds from screen to page of each picture shown in [since_ns, until_ns)."""
        return [(at - painted[n]) / 1e9 for n, at in self.shown()
                if n in painted and at >= since_ns and (until_ns is None or at < until_ns)]

    def first_painted_after(self, painted, after_ns):
        """When (monotonic ns) the page first showed a picture painted after `after_ns`; None
        when it has shown none yet."""
        return next((at for n, at in self.shown() if painted.get(n, 0) > after_ns), None)


class FfmpegPeer:
    """The ffmpeg CLI grabbing the X display of `xvfb` and publishing it with a tone to the RTMP
    `url`, as a streamer would with the common settings; start and stop as often as wanted.
    With timed_keys a key picture every 2 s of picture time (-force_key_frames) in place of
    every 50 pictures."""

    def __init__(self, xvfb, url, fps=25, timed_keys=False):
        self.xvfb, self.url, self.fps = xvfb, url, fps
        self.keys = (["-force_key_frames", "expr:gte(t,n_forced*2)"] if timed_keys
                     else ["-g", "50"])
        self.process = None

    def start(self):
        command = [
            "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
            "-f", "x11grab", "-framerate", str(self.fps),
            "-video_size", "%dx%d" % (self.xvfb.width, self.xvfb.height), "-i", self.xvfb.display,
            "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100",
            "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency"] + self.keys + [
            "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "flv", self.url]
        self.process = subprocess.Popen(command, env=self.xvfb.environ(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        start_new_session=True)
        return self

    def stop(self):
        if self.process is None:
            return
        try:
            os.killpg(self.process.pid, signal.SIGINT)  # ends the FLV as a streamer's stop does
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        except ProcessLookupError:
            self.process.wait()
        self.process = None

    close = stop


class PlaylistWatch:
    """Reads the playlists of `names` every `every` s on a thread of its own: the EXTINF of
    every segment seen, per name, in order of their sequence numbers. With `keep` (a folder)
    each segment is also fetched as it is first listed, into keep/URI (see kept, first_after)."""

    def __init__(self, server, names, every=0.5, keep=None):
        self.server, self.names, self.every = server, list(names), every
        self.keep = keep
        self.segments = {name: {} for name in self.names}  # name -> {uri: (seen ns, seconds)}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def close(self):
        self._stop.set()
        self._thread.join(10)

    def _run(self):
        while not self._stop.wait(self.every):
            for name in self.names:
                status, body = http_get(self.server.hls_url(name), timeout=2)
                if status != 200:
                    continue
                duration = None
                for line in body.decode(errors="replace").splitlines():
                    if line.startswith("#EXTINF:"):
                        duration = float(line[8:].split(",")[0])
                    elif line and not line.startswith("#") and duration is not None:
                        if line not in self.segments[name]:
                            self.segments[name][line] = (time.monotonic_ns(), duration)
                            self._fetch(line)
                        duration = None

    def _fetch(self, uri):
        if not self.keep:
            return
        status, body = http_get(self.server.http_url("hls/" + uri), timeout=2)
        if status == 200:
            with open(os.path.join(self.keep, os.path.basename(uri)), "wb") as f:
                f.write(body)

    def first_after(self, name, after_ns):
        """The path of the kept segment of `name` first listed after `after_ns`, its EXTINF and
        when it was listed (monotonic ns); (None, None, None) when none was."""
        later = sorted((at, uri, d) for uri, (at, d) in self.segments[name].items()
                       if at > after_ns)
        if not later:
            return None, None, None
        at, uri, duration = later[0]
        path = os.path.join(self.keep, os.path.basename(uri))
        return (path if os.path.exists(path) else None), duration, at

    def durations(self, name, since_ns=0, until_ns=None):
        """The segments of `name` first listed in [since_ns, until_ns), in seconds, in order."""
        found = sorted(self.segments[name].values())
        return [d for at, d in found if at >= since_ns and (until_ns is None or at < until_ns)]


def segment_start(path):
    """How the MPEG-TS segment at `path` begins: (whether it holds video, whether its first
    picture is a key picture, the seconds of sound before its first picture)."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time,flags",
         "-of", "json", path], capture_output=True, timeout=60).stdout
    packets = json.loads(out or b"{}").get("packets", [])
    video = [p for p in packets if p.get("codec_type") == "video"]
    if not video:
        return False, False, None
    first = float(video[0].get("pts_time", 0))
    sound = [float(p["pts_time"]) for p in packets
             if p.get("codec_type") == "audio" and "pts_time" in p]
    lead = first - min(sound) if sound and min(sound) < first else 0.0
    return True, "K" in video[0].get("flags", ""), lead
