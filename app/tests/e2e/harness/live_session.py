"""A whole live session on this machine alone: a local nginx-rtmp, a virtual display and a sound
server where none is given, the real Corvane with the synthetic camera, and a front end that
announces the live, sends the server, switches desktop, camera and microphone on, streams for a
while, pauses and stops. What the server recorded is then probed.

    with LiveSession() as live:
        report = live.run(seconds=20)
        print(report.summary())

Used by scripts/run (the program's main job) and by the end-to-end test of a live over RTMP.
DrivenLive is the same session with the front end left to the test, request by request, and
ErrorTimes times the capture errors it is told of (the tests of the live's edges and losses).
"""
import asyncio
import json
import os
import shutil
import subprocess
import time

from harness.frontend import Frontend, start_linked, start_on_listening
from harness.nginx import Nginx, coded_pictures, probe
from harness.pulse import PulseServer
from harness.xvfb import Xvfb

LIVE_ID = "corvanedemo"
# The pushes a live session counts, by what they carry.
PUSHES = {101: "server check", 200: "device list", 202: "status reports", 203: "capture errors",
          204: "live state"}


class Report:
    """What the server received. first_picture: seconds from the start request to the first
    coded picture in the server's recording (None: none came while the live ran)."""

    def __init__(self, recording, streams, packets, live_urls, pushes, errors, log_path,
                 first_picture=None):
        self.recording = recording
        self.first_picture = first_picture
        self.streams = streams
        self.packets = packets
        self.live_urls = live_urls
        self.pushes = pushes
        self.errors = errors
        self.log_path = log_path

    def stream(self, kind):
        return next((s for s in self.streams if s.get("codec_type") == kind), None)

    def duration(self, kind):
        times = [float(p["pts_time"]) for p in self.packets
                 if p.get("codec_type") == kind and "pts_time" in p]
        return (max(times) - min(times)) if times else 0.0

    def count(self, kind):
        return sum(1 for p in self.packets if p.get("codec_type") == kind)

    def first_sound_offset(self):
        """Seconds from the first picture to the first sound in the recording (negative: the
        sound comes first); None without both."""
        first = {}
        for p in self.packets:
            if "pts_time" in p:
                first.setdefault(p.get("codec_type"), float(p["pts_time"]))
        if "video" not in first or "audio" not in first:
            return None
        return first["audio"] - first["video"]

    def summary(self):
        video, audio = self.stream("video"), self.stream("audio")
        lines = ["live URL(s): " + ", ".join(self.live_urls)]
        if self.recording:
            lines.append("recording: " + self.recording)
        if video and not self.packets:  # read from the server while it streamed
            lines.append("video: %s %sx%s" % (
                video.get("codec_name"), video.get("width"), video.get("height")))
        elif video:
            seconds = self.duration("video") or 1.0
            lines.append("video: %s %sx%s, %d pictures over %.1f s (%.1f fps)" % (
                video.get("codec_name"), video.get("width"), video.get("height"),
                self.count("video"), seconds, self.count("video") / seconds))
        else:
            lines.append("video: none")
        if audio and not self.packets:
            lines.append("audio: %s %s, %s Hz, %s channels" % (
                audio.get("codec_name"), audio.get("profile"), audio.get("sample_rate"),
                audio.get("channels")))
        elif audio:
            lines.append("audio: %s %s, %s Hz, %s channels, %d frames over %.1f s" % (
                audio.get("codec_name"), audio.get("profile"), audio.get("sample_rate"),
                audio.get("channels"), self.count("audio"), self.duration("audio")))
        else:
            lines.append("audio: none")
        if self.first_picture is not None:
            lines.append("first picture at the server: %.2f s after the start request"
                         % self.first_picture)
        elif self.recording:
            lines.append("first picture at the server: none while the live ran")
        offset = self.first_sound_offset()
        if offset is not None:
            lines.append("first sound: %+d ms from the first picture" % round(offset * 1000))
        lines.append("pushes from the program: " + (", ".join(
            "%s %d" % (PUSHES.get(t, "type %d" % t), n)
            for t, n in sorted(self.pushes.items())) or "none"))
        for error in self.errors:
            lines.append("error reported: %s %s" % (error.get("errorCode"), error.get("errorMsg")))
        lines.append("program log: " + self.log_path)
        return "\n".join(lines)


class LiveSession:
    def __init__(self, keep_dir=None, camera=True, desktop=True, microphone=True, env=None,
                 own_display=False, servers=(), at_listening=False, hls=False, xvfb=None,
                 pulse=None, **installation):
        """env: extra environment for the program (e.g. VOXA_SYNTHETIC_CAMERA_STAMPS);
        own_display: a virtual display of its own even when DISPLAY names one (for a test that
        ends the display); servers: (host, rtmp port, HTTP port) of streaming servers to stream
        to in place of a local nginx (what arrived is then read back from the first one while
        the live runs); hls: the local nginx serves the HLS of each publication too;
        at_listening: the front end connects as soon as the program writes its
        "listening" line, with no probe before (`ready_line` is then that line); xvfb, pulse: a
        virtual display and a sound server of the caller's (started, left running, no tones
        played) in place of the session's own; more keyword arguments go to the program's
        Installation."""
        self.keep_dir = keep_dir
        self.servers = list(servers)
        self.nginx = None
        self.extra_env = dict(env or {})
        self.own_display = own_display
        self.installation_args = installation
        self.sources = {115: desktop, 116: camera, 114: microphone}
        self.at_listening = at_listening
        self.hls = hls
        self.ready_line = None
        self.go_live_sent = None  # time.monotonic() when the go-live request went out
        self.given_xvfb, self.given_pulse = xvfb, pulse
        self._owned = []

    def __enter__(self):
        try:
            if not self.servers:
                self.nginx = Nginx(hls=self.hls).start()
                self._owned.append(self.nginx)
            env = {"VOXA_SYNTHETIC_CAMERAS": "1"}
            if self.given_xvfb is not None:
                self.xvfb = self.given_xvfb
                env["DISPLAY"] = self.xvfb.display
            elif os.environ.get("DISPLAY") and not self.own_display:
                env["DISPLAY"] = os.environ["DISPLAY"]
            else:
                self.xvfb = Xvfb(1920, 1080).start()
                self._owned.append(self.xvfb)
                env["DISPLAY"] = self.xvfb.display
            if self.given_pulse is not None:
                self.pulse = self.given_pulse
                env.update(self.pulse.env)
            elif os.environ.get("PULSE_SERVER"):
                env["PULSE_SERVER"] = os.environ["PULSE_SERVER"]
            else:
                self.pulse = PulseServer().start()
                self._owned.append(self.pulse)
                env.update(self.pulse.env)
                self.tones = [self.pulse.play_tone("micfeed", 440), self.pulse.play_tone("speakers", 880)]
            env["QT_QPA_PLATFORM"] = "xcb"
            env.update(self.extra_env)
            if self.at_listening:
                self.installation, self.process, self.url, self.ready_line = start_on_listening(
                    env, self._owned, **self.installation_args)
            else:
                self.installation, self.process, self.url = start_linked(env, self._owned,
                                                                         **self.installation_args)
            return self
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def __exit__(self, *exc):
        for tone in getattr(self, "tones", []):
            tone.stop()
        for owned in reversed(self._owned):
            owned.close()
        self._owned = []

    def run(self, seconds=20, on_live=None, before_stop=None):
        """Runs the session; `on_live` is called once the live has started and `before_stop`
        just before it is paused, each with the program's process id (for measurements)."""
        self._on_live, self._before_stop = on_live, before_stop
        self._first_picture = None
        self._probed = {}
        live_urls, pushes, errors = asyncio.run(asyncio.wait_for(self._session(seconds), seconds + 180))
        if self.process.running():
            self.process.wait(timeout=30)
        if self.nginx is None:
            return Report(None, self._probed.get("streams", []), [], live_urls, pushes, errors,
                          self._kept_log())
        recordings = self.nginx.recordings(LIVE_ID)
        if not recordings:
            raise AssertionError("the server recorded nothing; program log:\n"
                                 + self.installation.log_tail())
        recording = recordings[-1]
        if self.keep_dir:
            os.makedirs(self.keep_dir, exist_ok=True)
            kept = os.path.join(self.keep_dir, time.strftime("corvane-%Y%m%d-%H%M%S.flv"))
            shutil.copyfile(recording, kept)
            recording = kept
            log = self._kept_log(os.path.basename(kept)[:-4] + ".log")
        else:
            log = self.installation.log_path
        found = probe(recording)
        return Report(recording, found.get("streams", []), found.get("packets", []), live_urls,
                      pushes, errors, log, first_picture=self._first_picture)

    def _kept_log(self, name=None):
        """The program's log, copied into keep_dir when there is one; its path."""
        if not self.keep_dir:
            return self.installation.log_path
        os.makedirs(self.keep_dir, exist_ok=True)
        path = os.path.join(self.keep_dir, name or time.strftime("corvane-%Y%m%d-%H%M%S.log"))
        with open(path, "w") as f:
            f.write(self.installation.log_text())
        return path

    def server_infos(self):
        """The server list as the front end sends it."""
        if self.nginx is not None:
            return [self.nginx.server_info("local")]
        return [{"id": "server%d" % (i + 1), "ips": [host], "rtmpPort": rtmp, "httpPort": http,
                 "bandTestPort": 0} for i, (host, rtmp, http) in enumerate(self.servers)]

    async def _probe_live(self, url, after):
        """ffprobe of the stream as the server plays it, `after` s into the live."""
        await asyncio.sleep(after)
        command = ["ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_streams",
                   "-of", "json", url]
        try:
            done = await asyncio.to_thread(subprocess.run, command, capture_output=True,
                                           timeout=30)
            self._probed = json.loads(done.stdout or b"{}")
        except (subprocess.TimeoutExpired, ValueError):
            self._probed = {}

    async def _watch_first_picture(self, since):
        """Sets _first_picture once the server's recording holds a coded picture."""
        while True:
            if any(coded_pictures(path) for path in self.nginx.recordings(LIVE_ID)):
                self._first_picture = time.monotonic() - since
                return
            await asyncio.sleep(0.02)

    async def begin(self, fe):
        """Brings the live up on the front end `fe` (its heartbeat going): announces it, sends
        the server, picks the first camera and microphone, switches the sources on or off and
        starts the live; returns the live URLs."""
        await fe.send(100, {"liveId": LIVE_ID, "streamType": 0})
        await fe.expect(100)
        await fe.send(102, {"liveTitle": "Corvane", "userName": "本机演示"})
        await fe.expect(102)
        await fe.send(101, {"streamServersInfo": self.server_infos()})
        devices = (await fe.expect(200))["data"]
        # The first camera and microphone the program lists, as a front end's defaults.
        for type_, name in ((112, "cameraList"), (113, "micList")):
            if devices.get(name):
                await fe.send(type_, {"id": devices[name][0]["id"], "name": devices[name][0]["name"]})
                await fe.expect(type_)
        check = await fe.expect(101, timeout=90)
        if check["code"] != 1 or not check["data"]:
            raise AssertionError("the server check failed: %r" % check)
        live_urls = [entry["liveUrl"] for entry in check["data"]]
        for type_, on in self.sources.items():
            await fe.send(type_, {"enable": 1 if on else 0})
            await fe.expect(type_)
        self._watch = asyncio.ensure_future(self._watch_first_picture(time.monotonic())
                                            if self.nginx else asyncio.sleep(0))
        self.go_live_sent = time.monotonic()
        await fe.send(110, {"state": 2})
        started = await fe.expect(110, timeout=60)
        if started["code"] != 1:
            self._watch.cancel()
            raise AssertionError("the live did not start: %r" % started)
        return live_urls

    async def _session(self, seconds):
        async with Frontend.connect(self.url) as fe:
            fe.start_heartbeat()
            live_urls = await self.begin(fe)
            watch = self._watch
            if self._on_live:
                self._on_live(self.process.pid)
            probing = asyncio.ensure_future(self._probe_live(live_urls[0], min(3.0, seconds / 2))
                                            if self.nginx is None else asyncio.sleep(0))
            await asyncio.sleep(seconds)
            watch.cancel()
            await asyncio.wait_for(probing, 40)
            if self._before_stop:
                self._before_stop(self.process.pid)
            await fe.send(110, {"state": 3})
            await fe.expect(110, timeout=30)
            pushes = {}
            errors = [e["data"] for e in fe.of_type(203)]
            for envelope in fe.received:
                if isinstance(envelope, dict) and envelope.get("type") in (101, 200, 202, 203, 204):
                    pushes[envelope["type"]] = pushes.get(envelope["type"], 0) + 1
            await fe.send(110, {"state": 4})
            await asyncio.wait_for(fe.closed.wait(), 30)
            return live_urls, pushes, errors


def first_picture(server, before, timeout):
    """Seconds until a recording of the live on the Nginx `server` not in `before` holds a coded
    picture; None when none does within `timeout`."""
    began = time.monotonic()
    while time.monotonic() - began < timeout:
        if any(coded_pictures(p) for p in server.recordings(LIVE_ID) if p not in before):
            return time.monotonic() - began
        time.sleep(0.02)
    return None


def rtmp_server(server_id, rtmp_port, http_port):
    """One RTMP server of a server list, on loopback."""
    return {"id": server_id, "ips": ["127.0.0.1"], "rtmpPort": rtmp_port, "httpPort": http_port,
            "bandTestPort": 0}


def rtp_server(server_id, receiver):
    """An RtpReceiver as one server of a server list."""
    return {"id": server_id, "ips": ["127.0.0.1"], "rtpPort": receiver.rtp_port,
            "httpPort": receiver.http_port}


class DrivenLive(LiveSession):
    """A live session whose front end the test drives request by request (`open`, `switch`);
    `settings` go into the program's data settings, and what `own` is given is closed with the
    session, last in first out."""

    def __init__(self, settings=None, **kwargs):
        super().__init__(data_settings=settings, **kwargs)

    def own(self, thing):
        self._owned.append(thing)
        return thing

    async def open(self, fe, stream_type, servers):
        """Announces the live and its servers and switches the sources on; the check's answer."""
        fe.start_heartbeat()
        await fe.send(100, {"liveId": LIVE_ID, "streamType": stream_type})
        await fe.expect(100)
        await fe.send(101, {"streamServersInfo": servers})
        await fe.expect(200)
        check = await fe.expect(101, timeout=90)
        for type_ in (115, 116, 114):
            await fe.send(type_, {"enable": 1})
            await fe.expect(type_)
        return check

    @staticmethod
    async def switch(fe, state, timeout=60):
        """Sends a live state; (reply code, seconds the reply took)."""
        began = time.monotonic()
        await fe.send(110, {"state": state})
        reply = await fe.expect(110, timeout=timeout)
        return reply["code"], time.monotonic() - began

    @staticmethod
    def error_codes(fe):
        return [e["data"].get("errorCode") for e in fe.of_type(203)]


class ErrorTimes:
    """When each capture error (push 203) reached the front end `fe`: it reads the pushes from
    the moment it is made, on the running event loop, until the connection closes. It takes the
    pushes of type 203 through fe.expect, so the test leaves those to it."""

    def __init__(self, fe):
        self.fe = fe
        self.seen = []  # (time.monotonic() at arrival, errorCode)
        self._reader = asyncio.ensure_future(self._read())

    async def _read(self):
        while True:
            try:
                push = await self.fe.expect(203, timeout=None)
            except ConnectionError:
                return
            self.seen.append((time.monotonic(), push["data"].get("errorCode")))

    async def first(self, code, since, until):
        """The arrival time of the first error `code` at or after `since` (monotonic), waiting
        for it until `until`; None when none came."""
        while True:
            found = next((at for at, c in self.seen if c == code and at >= since), None)
            if found is not None or time.monotonic() >= until:
                return found
            await asyncio.sleep(0.05)

    def since(self, origin):
        """What arrived, as (seconds after `origin`, code), for messages."""
        return [(round(at - origin, 1), code) for at, code in self.seen]
