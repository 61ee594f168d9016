"""One live of the real program through the faults a broadcaster meets, on this machine alone.

A local nginx-rtmp, Xvfb, a private PulseAudio with a test microphone and the real Corvane (synthetic
camera from a table file, notifications from a FIFO) run one live with desktop, camera, microphone
and system sound. While it streams, passes of faults follow one another until the time is up:

- the streaming server is killed (SIGKILL) and restarted on its ports, twice a pass; the time from
  the restart until the program publishes again is measured;
- the front end disconnects and connects again within the heartbeat window, and must go on
  getting its running-information pushes (202);
- the camera is unplugged (gone from the table file, a removal notification) and plugged back
  (an arrival); the same for the microphone (its PulseAudio source unloaded, loaded again). The
  program must report the removal (203 with the removal code), switch the source off and send the
  lists (200); after the arrival the device is listed again, and once the front end switches it on
  it delivers again;
- the desktop shrinks under Xvfb (xrandr) and grows back: the stream keeps its size.

The process's threads, descriptors and resident memory are sampled every few seconds; quiet
stretches (no fault under way) before the first pass and after every pass are compared. At the end
every recording piece is probed (H.264 and AAC, no stretch of video without audio) and the settings
the program wrote are read back.

    with FaultRun(minutes=10, say=print) as run:
        report = run.run()
    print(report.summary())

Used by scripts/fault-run (the long form) and app/tests/e2e/test_fault_run.py (one pass).
"""
import asyncio
import bisect
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import threading
import time

from harness.frontend import Frontend, start_linked
from harness.nginx import Nginx, probe, wait_until
from harness.pulse import MIC_DESCRIPTION, MIC_SOURCE, PulseServer
from harness.xvfb import Xvfb

LIVE_ID = "faultrun"
CAMERA = {"name": "Synthetic Camera", "id": "synthetic:0"}
MICROPHONE = {"name": MIC_DESCRIPTION, "id": MIC_SOURCE}
CAMERA_REMOVED, MICROPHONE_REMOVED = 12, 17
RECONNECT_WINDOW = 20.0     # the program gives up on a server after 20 s without it
# How long the killed server stays away, by turns: 3 s mostly ends before the program's liveness
# check (every 10 s) sees it, 7 s mostly not, and both leave time to come back within the window.
SERVER_DOWN = (3.0, 7.0)
MEDIA_BYTES = 64 * 1024     # a new piece this large has pictures and sound in it, not just headers
RECONNECT_TIMEOUT = 20      # the error code of a live the program gave up on
QUIET = 15.0                # a stretch without faults, for the samples
SAMPLE_EVERY = 3.0
AUDIO_GAP = 1.0             # video with no audio packet nearer than this is audio dropped
# The devices in use land in the run-time memory layer unless a settings file already holds them;
# this user configuration in the data folder does, so every change is saved there at once.
USER_SETTINGS = {"mediaDevice": {"inUseCamera": {"use": "no", "id": "", "name": ""},
                                 "inUseMic": {"use": "no", "id": "", "name": ""}}}
QUALITIES = (0, 1, 2, 3)   # auto, smooth, HD, ultra HD: each a bit rate of its own
DESKTOP = (1920, 1080)
SMALLER_DESKTOP = (1280, 720)   # Xvfb only shrinks below its start size, and grows back to it


class Sample:
    def __init__(self, at, threads, fds, rss_kib, quiet, log_bytes=0):
        self.at, self.threads, self.fds, self.rss_kib, self.quiet = at, threads, fds, rss_kib, quiet
        self.log_bytes = log_bytes


def sample_process(pid):
    """(threads, open descriptors, VmRSS in KiB) of a running process."""
    threads = len(os.listdir("/proc/%d/task" % pid))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, fds, rss


def folder_bytes(folder):
    """The size of the files in a folder (the program's log folder), 0 when it is missing."""
    total = 0
    try:
        names = os.listdir(folder)
    except OSError:
        return 0
    for name in names:
        try:
            total += os.path.getsize(os.path.join(folder, name))
        except OSError:
            pass  # rotated away meanwhile
    return total


def desktop_size(env):
    out = subprocess.run(["xdpyinfo"], env=env, capture_output=True, text=True, timeout=10).stdout
    for line in out.splitlines():
        if "dimensions:" in line:
            w, h = line.split()[1].split("x")
            return int(w), int(h)
    return None


def set_desktop_size(env, width, height):
    """Changes the screen size (xrandr --fb). Xvfb has one mode, so a smaller screen makes xrandr
    complain about its output and exit 1 although the screen did change: the size is read back."""
    subprocess.run(["xrandr", "--fb", "%dx%d" % (width, height)], env=env, capture_output=True,
                   timeout=10)
    if desktop_size(env) != (width, height):
        raise RuntimeError("the desktop did not become %dx%d" % (width, height))


def key_frame_sizes(path):
    """The sizes of the key pictures of a recording's video (only those are decoded)."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-skip_frame", "nokey", "-select_streams", "v", "-show_entries",
         "frame=width,height", "-of", "json", path],
        capture_output=True, timeout=300).stdout
    try:
        return {(f["width"], f["height"]) for f in json.loads(out or b"{}").get("frames", [])}
    except ValueError:
        return set()


class Piece:
    """One recording piece (one publishing session) as ffprobe reads it."""

    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        self.error = None
        self.video_codec = self.audio_codec = None
        self.video, self.audio = [], []
        try:
            found = probe(path)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired, ValueError) as e:
            self.error = str(e)
            return
        for stream in found.get("streams", []):
            if stream.get("codec_type") == "video":
                self.video_codec = stream.get("codec_name")
            elif stream.get("codec_type") == "audio":
                self.audio_codec = stream.get("codec_name")
        for packet in found.get("packets", []):
            if "pts_time" not in packet:
                continue
            (self.video if packet.get("codec_type") == "video" else self.audio).append(
                float(packet["pts_time"]))
        self.video.sort()
        self.audio.sort()
        self.sizes = key_frame_sizes(path) if self.video else set()

    def seconds(self):
        return (self.video[-1] - self.video[0]) if len(self.video) > 1 else 0.0

    def video_gaps(self):
        """Pairs of consecutive pictures more than AUDIO_GAP apart."""
        return [(a, b) for a, b in zip(self.video, self.video[1:]) if b - a > AUDIO_GAP]

    def silent_stretches(self):
        """Stretches [from, to] of video with no audio packet within AUDIO_GAP."""
        stretches = []
        for t in self.video:
            i = bisect.bisect_left(self.audio, t)
            near = min([abs(self.audio[j] - t) for j in (i - 1, i) if 0 <= j < len(self.audio)]
                       or [float("inf")])
            if near > AUDIO_GAP:
                if stretches and t - stretches[-1][1] <= AUDIO_GAP:
                    stretches[-1][1] = t
                else:
                    stretches.append([t, t])
        return stretches

    def faults(self):
        if self.error:
            return ["unreadable: " + self.error[-200:]]
        found = []
        if self.video_codec != "h264":
            found.append("video codec %s" % self.video_codec)
        if self.audio_codec != "aac":
            found.append("audio codec %s" % self.audio_codec)
        if not self.video or not self.audio:
            found.append("%d video and %d audio packets" % (len(self.video), len(self.audio)))
        for a, b in self.silent_stretches():
            found.append("video without audio from %.2f to %.2f s" % (a, b))
        for a, b in self.video_gaps():
            found.append("no video from %.2f to %.2f s" % (a, b))
        if self.sizes - {DESKTOP}:
            found.append("video sizes %s" % sorted(self.sizes))
        return found


class Report:
    def __init__(self):
        self.recoveries = []       # seconds from each server restart to media at the server
        self.republished = []      # seconds from each server restart to a publisher
        self.errors = {}           # capture error code -> how many the front ends were sent
        self.pushes_after_reconnect = []
        self.device_checks = []    # (what, outcome text)
        self.samples = []
        self.pieces = []
        self.settings = {}         # file name -> parsed content
        self.setting_faults = []
        self.anomalies = []
        self.exit_code = None
        self.passes = 0
        self.seconds = 0.0

    def stretches(self):
        """{quiet stretch index: its samples}; 0 is before the first pass, n after pass n."""
        found = {}
        for s in self.samples:
            if s.quiet is not None:
                found.setdefault(s.quiet, []).append(s)
        return found

    def window(self, first):
        """The quiet samples of the first quiet stretch (first=True) used as the baseline, or of
        the last one. With two passes or more the baseline is the stretch after the first pass,
        once every fault's code path has been warmed up."""
        stretches = self.stretches()
        if not stretches:
            return []
        keys = sorted(stretches)
        if first:
            return stretches[keys[1] if len(keys) > 2 else keys[0]]
        return stretches[keys[-1]]

    def figures(self):
        """{measure: (baseline median, last median)}."""
        early, late = self.window(True), self.window(False)
        if not early or not late:
            return {}
        return {name: (statistics.median(getattr(s, name) for s in early),
                       statistics.median(getattr(s, name) for s in late))
                for name in ("threads", "fds", "rss_kib")}

    def growth_faults(self):
        """Growth of the last quiet stretch over the baseline beyond sane tolerances."""
        found = []
        for name, (early, late) in self.figures().items():
            # Under AddressSanitizer freed memory waits in its quarantine (256 MB), so resident
            # memory says nothing there; threads and descriptors still do.
            if name == "rss_kib" and os.environ.get("ASAN_OPTIONS") is not None:
                continue
            limit = {"threads": early + 6, "fds": early + 12,
                     "rss_kib": early * 1.25 + 64 * 1024}[name]
            if late > limit:
                found.append("%s grew from %s to %s" % (name, early, late))
        return found

    def summary(self):
        lines = ["passes: %d over %.0f s; exit code %s" % (self.passes, self.seconds, self.exit_code)]
        lines.append("server restarts: %d; media at the server again after %s s (limit %.0f s); "
                     "a publisher after %s s" % (
                         len(self.recoveries), ", ".join("%.1f" % r for r in self.recoveries),
                         RECONNECT_WINDOW, ", ".join("%.1f" % r for r in self.republished)))
        lines.append("capture errors sent to the front ends (code x count): %s" % ", ".join(
            "%s x%d" % (c, n) for c, n in sorted(self.errors.items())))
        lines.append("running-information pushes in the 10 s after each front-end reconnect: %s"
                     % ", ".join(str(n) for n in self.pushes_after_reconnect))
        for what, outcome in self.device_checks:
            lines.append("%s: %s" % (what, outcome))
        if self.samples:
            lines.append("samples: %d, every %.0f s" % (len(self.samples), SAMPLE_EVERY))
            for name, (early, late) in self.figures().items():
                unit = " KiB" if name == "rss_kib" else ""
                values = [getattr(s, name) for s in self.samples]
                lines.append("  %-8s baseline %s%s, last %s%s (min %s, max %s over the run)" % (
                    name, early, unit, late, unit, min(values), max(values)))
            lines.append("  medians of each quiet stretch (threads/fds/RSS MiB): " + ", ".join(
                "%d: %s/%s/%.1f" % (i, statistics.median(s.threads for s in w),
                                   statistics.median(s.fds for s in w),
                                   statistics.median(s.rss_kib for s in w) / 1024)
                for i, w in sorted(self.stretches().items())))
        lines.append("recording pieces: %d" % len(self.pieces))
        for piece in self.pieces:
            lines.append("  %s: %s/%s, %.1f s, %d video and %d audio packets%s" % (
                piece.name, piece.video_codec, piece.audio_codec, piece.seconds(),
                len(piece.video), len(piece.audio),
                "; " + "; ".join(piece.faults()) if piece.faults() else ""))
        for name, content in sorted(self.settings.items()):
            lines.append("settings %s: %s" % (name, json.dumps(content, ensure_ascii=False)[:300]))
        for fault in self.setting_faults + self.anomalies:
            lines.append("ANOMALY: " + fault)
        return "\n".join(lines)

    def faults(self):
        """Everything that went wrong, for a test to assert empty."""
        found = list(self.anomalies) + list(self.setting_faults) + self.growth_faults()
        found += ["restart %d took %.1f s" % (i, r) for i, r in enumerate(self.recoveries)
                  if r > RECONNECT_WINDOW]
        for piece in self.pieces:
            found += ["%s: %s" % (piece.name, f) for f in piece.faults()]
        if self.exit_code != 0:
            found.append("exit code %s" % self.exit_code)
        if self.errors.get(RECONNECT_TIMEOUT):
            found.append("the program gave up on the server %d time(s)" % self.errors[RECONNECT_TIMEOUT])
        return found


class FaultRun:
    STEPS = ("restart_server", "reconnect_frontend", "unplug_camera", "unplug_microphone",
             "resize_desktop", "restart_server")

    def __init__(self, minutes=10.0, passes=None, say=None, keep_dir=None, steps=STEPS, quiet=QUIET,
                 moving_desktop=False, settings=None, env=None):
        """Runs passes of faults until `minutes` are up, or exactly `passes` passes; a pass runs
        the named steps (methods of this class) in order. `moving_desktop` repaints the desktop
        every picture; `settings` are added to the user settings in the data folder and `env` to
        the program's environment (e.g. "runmode")."""
        self.moving_desktop = moving_desktop
        self.user_settings = dict(USER_SETTINGS, **(settings or {}))
        self.extra_env = dict(env or {})
        self.seconds = minutes * 60.0
        self.passes = passes
        self.steps = steps
        self.quiet_seconds = quiet
        self.say = say or (lambda text: None)
        self.keep_dir = keep_dir
        self.report = Report()
        self._owned = []
        self._quiet = None
        self._began = time.monotonic()

    # -- peers ----------------------------------------------------------------------------

    def __enter__(self):
        try:
            self.folder = tempfile.mkdtemp(prefix="corvane-faults-")
            self.camera_table = os.path.join(self.folder, "cameras.json")
            self.set_camera(True)
            self.fifo = os.path.join(self.folder, "notify")
            os.mkfifo(self.fifo, 0o600)
            self.stamps = os.path.join(self.folder, "camera-stamps")
            self.nginx = Nginx().start()
            self._owned.append(self.nginx)
            self.xvfb = Xvfb(*DESKTOP).start()
            self._owned.append(self.xvfb)
            self.x_env = self.xvfb.environ()
            if self.moving_desktop:
                self.xvfb.start_painter()
            self.pulse = PulseServer().start()
            self._owned.append(self.pulse)
            self.tones = {"micfeed": None, "speakers": None}
            self.keep_tones()
            env = dict(self.pulse.env)
            env.update({"DISPLAY": self.xvfb.display, "QT_QPA_PLATFORM": "xcb",
                        "VOXA_SYNTHETIC_CAMERAS": "@" + self.camera_table,
                        "VOXA_SYNTHETIC_CAMERA_STAMPS": self.stamps,
                        "VORLAN_NOTIFY_FIFO": self.fifo})
            env.update(self.extra_env)
            self.installation, self.process, self.url = start_linked(
                env, self._owned, data_settings=self.user_settings)
            return self
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def __exit__(self, *exc):
        self._sampling = False
        for tone in self.tones.values() if hasattr(self, "tones") else []:
            if tone:
                tone.stop()
        if exc and exc[0] is not None and hasattr(self, "installation"):
            self.say("program log tail:\n" + self.installation.log_tail(60))
        for owned in reversed(self._owned):
            owned.close()
        self._owned = []
        if hasattr(self, "folder"):
            shutil.rmtree(self.folder, ignore_errors=True)

    def keep_tones(self):
        """The tones last ten minutes; a long run plays them again."""
        for sink, frequency in (("micfeed", 440), ("speakers", 880)):
            tone = self.tones[sink]
            if tone is None or tone.process.poll() is not None:
                self.tones[sink] = self.pulse.play_tone(sink, frequency)

    def set_camera(self, present):
        part = self.camera_table + ".part"
        with open(part, "w") as f:
            json.dump([CAMERA] if present else [], f)
        os.rename(part, self.camera_table)

    def notify(self, line):
        # Non-blocking: a program that does not read the FIFO fails here instead of hanging.
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)

    def elapsed(self):
        return time.monotonic() - self._began

    def log(self, text):
        self.say("[%6.1f s] %s" % (self.elapsed(), text))

    # -- sampling -------------------------------------------------------------------------

    def _sample_loop(self):
        while self._sampling:
            try:
                threads, fds, rss = sample_process(self.process.pid)
            except (OSError, ValueError):
                return  # the process is gone; run() reports it
            log_bytes = folder_bytes(os.path.dirname(self.installation.log_path))
            self.report.samples.append(Sample(self.elapsed(), threads, fds, rss, self._quiet,
                                              log_bytes))
            try:
                self.keep_tones()
            except OSError:
                pass
            time.sleep(SAMPLE_EVERY)

    async def quiet(self, index):
        self._quiet = index
        await asyncio.sleep(self.quiet_seconds)
        self._quiet = None

    # -- the front end --------------------------------------------------------------------

    async def connect(self):
        self._frontend_cm = Frontend.connect(self.url)
        self.fe = await self._frontend_cm.__aenter__()
        self.fe.start_heartbeat()
        return self.fe

    async def disconnect(self):
        await self._frontend_cm.__aexit__(None, None, None)
        for envelope in self.fe.received:
            if isinstance(envelope, dict) and envelope.get("type") == 203:
                code = (envelope.get("data") or {}).get("errorCode")
                self.report.errors[code] = self.report.errors.get(code, 0) + 1

    async def wait_for(self, type_, predicate, timeout, since=0):
        """The first envelope of type_ from received[since:] that predicate accepts."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for envelope in self.fe.received[since:]:
                if isinstance(envelope, dict) and envelope.get("type") == type_ \
                        and predicate(envelope.get("data") or {}):
                    return envelope
            if not self.process.running():
                raise AssertionError("the program ended")
            await asyncio.sleep(0.1)
        return None

    async def request(self, type_, data, timeout=30):
        since = len(self.fe.received)
        await self.fe.send(type_, data)
        reply = await self.wait_for(type_, lambda d: True, timeout, since)
        if reply is None:
            raise AssertionError("no reply to request %d" % type_)
        return reply

    # -- the run --------------------------------------------------------------------------

    def run(self):
        asyncio.run(self._run())
        return self.report

    async def _run(self):
        await self.connect()
        await self.start_live()
        self._sampling = True
        sampler = threading.Thread(target=self._sample_loop, daemon=True)
        sampler.start()
        try:
            await asyncio.sleep(10)  # warm-up
            await self.quiet(0)
            while True:
                self.report.passes += 1
                self.log("pass %d" % self.report.passes)
                await self.one_pass()
                await self.quiet(self.report.passes)
                if self.passes is not None and self.report.passes >= self.passes:
                    break
                if self.passes is None and self.elapsed() + 150 > self.seconds:
                    break
        finally:
            self._sampling = False
            sampler.join()
        self.report.seconds = self.elapsed()
        await self.stop_live()
        self.read_pieces()
        self.read_settings()

    async def start_live(self):
        await self.request(100, {"liveId": LIVE_ID, "streamType": 0})
        await self.request(102, {"liveTitle": "Corvane", "userName": "故障演练"})
        since = len(self.fe.received)
        await self.fe.send(101, {"streamServersInfo": [self.nginx.server_info("local")]})
        devices = await self.wait_for(200, lambda d: True, 30, since)
        assert devices, "no device lists"
        await self.request(112, CAMERA)
        await self.request(113, MICROPHONE)
        check = await self.wait_for(101, lambda d: True, 90, since)
        if not check or check["code"] != 1:
            raise AssertionError("the server check failed: %r" % check)
        for type_ in (115, 116, 114):
            await self.request(type_, {"enable": 1})
        started = await self.request(110, {"state": 2}, timeout=60)
        if started["code"] != 1:
            raise AssertionError("the live did not start: %r" % started)
        publishing = await asyncio.to_thread(
            wait_until, lambda: LIVE_ID in self.nginx.publishers(), 40, 0.2)
        assert publishing, "the program never published"
        self.log("live started, publishing to %s" % self.nginx.rtmp_url(LIVE_ID))

    async def stop_live(self):
        await self.request(110, {"state": 3})
        await self.fe.send(110, {"state": 4})
        await asyncio.wait_for(self.fe.closed.wait(), 30)
        await self.disconnect()
        try:
            self.report.exit_code = self.process.wait(timeout=30)
        except AssertionError as e:
            self.report.anomalies.append(str(e))
        self.log("live stopped, program exit code %s" % self.report.exit_code)

    async def one_pass(self):
        for step in self.steps:
            if not self.process.running():
                raise AssertionError("the program ended; log tail:\n" + self.installation.log_tail())
            await getattr(self, step)()
            await asyncio.sleep(3)

    async def reopen_camera(self):
        """The front end chooses the camera again: the program closes and opens it."""
        await self.request(112, CAMERA)

    async def toggle_camera(self):
        """The front end switches the camera off and on again: capture and preview end and
        begin anew."""
        for enable in (0, 1):
            answer = await self.request(116, {"enable": enable})
            if answer.get("code") != 1:
                self.report.anomalies.append("switching the camera to %d answered %r"
                                             % (enable, answer))
            await asyncio.sleep(2)

    async def change_quality(self):
        """The front end chooses the next stream quality (smooth, HD, ultra HD, auto in turn):
        the video encoder is made anew at the new bit rate."""
        self._quality = (getattr(self, "_quality", 0) + 1) % len(QUALITIES)
        answer = await self.request(111, {"streamQuality": QUALITIES[self._quality]})
        if answer.get("code") != 1:
            self.report.anomalies.append("quality %d answered %r"
                                         % (QUALITIES[self._quality], answer))

    def media_flowing(self, pieces_before):
        """A piece begun after the restart holds media already."""
        pieces = self.nginx.recordings(LIVE_ID)
        return len(pieces) > pieces_before and os.path.getsize(pieces[-1]) >= MEDIA_BYTES

    async def restart_server(self):
        down = SERVER_DOWN[len(self.report.recoveries) % len(SERVER_DOWN)]
        pieces_before = len(self.nginx.recordings(LIVE_ID))
        self.nginx.kill()
        self.log("streaming server killed for %.0f s" % down)
        await asyncio.sleep(down)
        await asyncio.to_thread(self.nginx.restart)
        restarted = time.monotonic()
        published = await asyncio.to_thread(
            wait_until, lambda: LIVE_ID in self.nginx.publishers(), RECONNECT_WINDOW + 20, 0.2)
        self.report.republished.append(time.monotonic() - restarted)
        media = await asyncio.to_thread(
            wait_until, lambda: self.media_flowing(pieces_before), RECONNECT_WINDOW + 20, 0.2)
        took = time.monotonic() - restarted
        self.report.recoveries.append(took)
        if not (published and media):
            self.report.anomalies.append("no media %.0f s after a server restart" % took)
        self.log("server restarted; a publisher after %.1f s, media after %.1f s"
                 % (self.report.republished[-1], took))
        # The next restart cuts a piece with some seconds of pictures and sound in it.
        await asyncio.sleep(8)

    async def reconnect_frontend(self):
        await self.disconnect()
        self.log("front end disconnected")
        await asyncio.sleep(4)     # inside the 10 s heartbeat window
        await self.connect()
        since = len(self.fe.received)
        await asyncio.sleep(10)
        pushes = sum(1 for e in self.fe.received[since:]
                     if isinstance(e, dict) and e.get("type") == 202)
        self.report.pushes_after_reconnect.append(pushes)
        if pushes < 5:
            self.report.anomalies.append("%d running-information pushes in the 10 s after a "
                                         "front-end reconnect" % pushes)
        self.log("front end reconnected: %d pushes of 202 in 10 s" % pushes)

    def stamp_count(self):
        try:
            with open(self.stamps) as f:
                return sum(1 for _ in f)
        except OSError:
            return 0

    async def device_cycle(self, what, code, list_name, device, unplug, plug, delivering,
                           switched_off=None):
        """Unplugs a device in use, checks the program's answer, plugs it back and switches it on."""
        since = len(self.fe.received)
        await asyncio.to_thread(unplug)
        is_listed = lambda d: any(e.get("id") == device["id"] for e in d.get(list_name, []))
        error = await self.wait_for(203, lambda d: d.get("errorCode") == code, 20, since)
        lists = await self.wait_for(200, lambda d: not is_listed(d), 20, since)
        # The source switched off: the live state goes out again, the device is let go.
        state = await self.wait_for(204, lambda d: True, 10, since)
        problems = []
        if not error:
            problems.append("no removal error %d" % code)
        if not lists:
            problems.append("no device list without it")
        if not state:
            problems.append("no live state after the removal")
        await asyncio.sleep(2)
        if await asyncio.to_thread(delivering):
            problems.append("still delivering after the removal")
        if switched_off and not switched_off():
            problems.append("not switched off")

        since = len(self.fe.received)
        await asyncio.to_thread(plug)
        back = await self.wait_for(200, is_listed, 20, since)
        if not back:
            problems.append("not listed again after the arrival")
        await self.request(112 if list_name == "cameraList" else 113, device)
        enabled = await self.request(116 if list_name == "cameraList" else 114, {"enable": 1})
        if enabled.get("code") != 1:
            problems.append("switching it on again answered %r" % enabled)
        await asyncio.sleep(3)
        if not await asyncio.to_thread(delivering):
            problems.append("not delivering after it was switched on again")
        outcome = "; ".join(problems) or "removal reported (%d), listed again, delivering" % code
        self.report.device_checks.append((what, outcome))
        self.report.anomalies += ["%s: %s" % (what, p) for p in problems]
        self.log("%s unplugged and back: %s" % (what, outcome))

    async def unplug_camera(self):
        def unplug():
            self.set_camera(False)
            self.notify("removal /dev/video0")

        def plug():
            self.set_camera(True)
            self.notify("arrival /dev/video0")

        def delivering():
            before = self.stamp_count()
            time.sleep(1.5)
            return self.stamp_count() > before
        def switched_off():
            return any("Stop Camera Capture." in t for t in self.installation.log_texts()[before:])
        before = len(self.installation.log_texts())
        await self.device_cycle("camera", CAMERA_REMOVED, "cameraList", CAMERA, unplug, plug,
                                delivering, switched_off)

    async def unplug_microphone(self):
        def unplug():
            self.pulse.remove_microphone()
            self.notify("removal /dev/snd/pcmC1D0c")

        def plug():
            self.pulse.restore_microphone()
            self.notify("arrival /dev/snd/pcmC1D0c")

        def delivering():
            # A record stream of the program on the test microphone.
            _, sources = self.pulse.pactl_output("list", "short", "sources")
            index = next((line.split("\t")[0] for line in sources.splitlines()
                          if line.split("\t")[1:2] == [MIC_SOURCE]), None)
            _, outputs = self.pulse.pactl_output("list", "short", "source-outputs")
            return index is not None and any(line.split("\t")[1:2] == [index]
                                             for line in outputs.splitlines())
        def switched_off():
            # Closing the microphone clears its in-use flag, which the user settings file holds.
            with open(self.installation.settings_path(in_data_folder=True), encoding="utf-8") as f:
                return setting(json.load(f), "mediaDevice.inUseMic.use") is False
        await self.device_cycle("microphone", MICROPHONE_REMOVED, "micList", MICROPHONE, unplug,
                                plug, delivering, switched_off)

    async def resize_desktop(self):
        before = len(self.installation.log_texts())
        await asyncio.to_thread(set_desktop_size, self.x_env, *SMALLER_DESKTOP)
        self.log("desktop now %dx%d" % SMALLER_DESKTOP)
        await asyncio.sleep(6)
        await asyncio.to_thread(set_desktop_size, self.x_env, *DESKTOP)
        self.log("desktop back to %dx%d" % DESKTOP)
        await asyncio.sleep(4)
        seen = [t for t in self.installation.log_texts()[before:] if "Display change:" in t]
        if not seen:
            self.report.anomalies.append("no display change reached the program")
        if LIVE_ID not in await asyncio.to_thread(self.nginx.publishers):
            self.report.anomalies.append("not publishing after the desktop changed size")

    # -- afterwards -----------------------------------------------------------------------

    def read_pieces(self):
        paths = self.nginx.recordings(LIVE_ID)
        self.report.pieces = [Piece(p) for p in paths]
        if self.keep_dir:
            os.makedirs(self.keep_dir, exist_ok=True)
            for p in paths:
                shutil.copy2(p, self.keep_dir)
            with open(os.path.join(self.keep_dir, "Corvane.log"), "w") as f:
                f.write(self.installation.log_text())

    def read_settings(self):
        """Every settings file the program keeps in its data folder must parse; the devices in
        use must be the last ones switched on."""
        folder = self.installation.data_dir
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if not os.path.isfile(path) or not name.endswith((".json", ".ini")):
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            if name.endswith(".ini"):
                self.report.settings[name] = text
                continue
            try:
                self.report.settings[name] = json.loads(text)
            except ValueError as e:
                self.report.setting_faults.append("%s does not parse: %s (%r)" % (name, e, text[:200]))
        if "hardware.json" not in self.report.settings:
            self.report.setting_faults.append("no readable hardware.json")
        user = self.report.settings.get("Corvane.json")
        if not isinstance(user, dict):
            self.report.setting_faults.append("no readable Corvane.json in the data folder")
            return
        for prefix, device in (("mediaDevice.inUseCamera", CAMERA), ("mediaDevice.inUseMic", MICROPHONE)):
            found = {key: setting(user, prefix + "." + key) for key in ("use", "id", "name")}
            expected = {"use": True, "id": device["id"], "name": device["name"]}
            if found != expected:
                self.report.setting_faults.append("%s holds %r, not %r" % (prefix, found, expected))


def setting(tree, key):
    """A key of the program's JSON settings, nested ("a": {"b": ...}) or flat ("a.b"); booleans
    as the configuration writes them ("yes"/"no", also true or "true")."""
    value = tree.get(key)
    if value is None:
        node = tree
        for part in key.split("."):
            node = node.get(part) if isinstance(node, dict) else None
        value = node
    if isinstance(value, str) and value.lower() in ("true", "false", "yes", "no"):
        return value.lower() in ("true", "yes")
    return value
