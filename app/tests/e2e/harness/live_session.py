"""A whole live session on this machine alone: a local nginx-rtmp, a virtual display and a sound
server where none is given, the real Corvane with the synthetic camera, and a front end that
announces the live, sends the server, switches desktop, camera and microphone on, streams for a
while, pauses and stops. What the server recorded is then probed.

    with LiveSession() as live:
        report = live.run(seconds=20)
        print(report.summary())

Used by scripts/run (the program's main job) and by the end-to-end test of a live over RTMP.
"""
import asyncio
import os
import shutil
import time

from harness.frontend import Frontend, start_linked
from harness.nginx import Nginx, probe
from harness.pulse import PulseServer
from harness.xvfb import Xvfb

LIVE_ID = "corvanedemo"


class Report:
    def __init__(self, recording, streams, packets, live_urls, pushes, errors, log_path):
        self.recording = recording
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

    def summary(self):
        video, audio = self.stream("video"), self.stream("audio")
        lines = ["live URL(s): " + ", ".join(self.live_urls), "recording: " + self.recording]
        if video:
            seconds = self.duration("video") or 1.0
            lines.append("video: %s %sx%s, %d pictures over %.1f s (%.1f fps)" % (
                video.get("codec_name"), video.get("width"), video.get("height"),
                self.count("video"), seconds, self.count("video") / seconds))
        else:
            lines.append("video: none")
        if audio:
            lines.append("audio: %s %s, %s Hz, %s channels, %d frames over %.1f s" % (
                audio.get("codec_name"), audio.get("profile"), audio.get("sample_rate"),
                audio.get("channels"), self.count("audio"), self.duration("audio")))
        else:
            lines.append("audio: none")
        lines.append("pushes from the program: " + ", ".join(
            "%s x%d" % (t, n) for t, n in sorted(self.pushes.items())))
        for error in self.errors:
            lines.append("error reported: %s %s" % (error.get("errorCode"), error.get("errorMsg")))
        lines.append("program log: " + self.log_path)
        return "\n".join(lines)


class LiveSession:
    def __init__(self, keep_dir=None, camera=True, desktop=True, microphone=True, env=None,
                 own_display=False, **installation):
        """env: extra environment for the program (e.g. VOXA_SYNTHETIC_CAMERA_STAMPS);
        own_display: a virtual display of its own even when DISPLAY names one (for a test that
        ends the display); more keyword arguments go to the program's Installation."""
        self.keep_dir = keep_dir
        self.extra_env = dict(env or {})
        self.own_display = own_display
        self.installation_args = installation
        self.sources = {115: desktop, 116: camera, 114: microphone}
        self._owned = []

    def __enter__(self):
        try:
            self.nginx = Nginx().start()
            self._owned.append(self.nginx)
            env = {"VOXA_SYNTHETIC_CAMERAS": "1"}
            if os.environ.get("DISPLAY") and not self.own_display:
                env["DISPLAY"] = os.environ["DISPLAY"]
            else:
                self.xvfb = Xvfb(1920, 1080).start()
                self._owned.append(self.xvfb)
                env["DISPLAY"] = self.xvfb.display
            if os.environ.get("PULSE_SERVER"):
                env["PULSE_SERVER"] = os.environ["PULSE_SERVER"]
            else:
                self.pulse = PulseServer().start()
                self._owned.append(self.pulse)
                env.update(self.pulse.env)
                self.tones = [self.pulse.play_tone("micfeed", 440), self.pulse.play_tone("speakers", 880)]
            env["QT_QPA_PLATFORM"] = "xcb"
            env.update(self.extra_env)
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
        live_urls, pushes, errors = asyncio.run(asyncio.wait_for(self._session(seconds), seconds + 180))
        if self.process.running():
            self.process.wait(timeout=30)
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
            log = os.path.join(self.keep_dir, os.path.basename(kept)[:-4] + ".log")
            with open(log, "w") as f:
                f.write(self.installation.log_text())
        else:
            log = self.installation.log_path
        found = probe(recording)
        return Report(recording, found.get("streams", []), found.get("packets", []), live_urls,
                      pushes, errors, log)

    async def begin(self, fe):
        """Brings the live up on the front end `fe` (its heartbeat going): announces it, sends
        the server, picks the first camera and microphone, switches the sources on or off and
        starts the live; returns the live URLs."""
        await fe.send(100, {"liveId": LIVE_ID, "streamType": 0})
        await fe.expect(100)
        await fe.send(102, {"liveTitle": "Corvane", "userName": "本机演示"})
        await fe.expect(102)
        await fe.send(101, {"streamServersInfo": [self.nginx.server_info("local")]})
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
        await fe.send(110, {"state": 2})
        started = await fe.expect(110, timeout=60)
        if started["code"] != 1:
            raise AssertionError("the live did not start: %r" % started)
        return live_urls

    async def _session(self, seconds):
        async with Frontend.connect(self.url) as fe:
            fe.start_heartbeat()
            live_urls = await self.begin(fe)
            if self._on_live:
                self._on_live(self.process.pid)
            await asyncio.sleep(seconds)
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
