"""Sound and picture in step, measured by what a recording holds: one source from the system clock
(CLOCK_MONOTONIC), whose sound devices keep clocks of their own that the test sets.

- Pictures: the root window of the Xvfb carries its picture number as the barcode of barcode.py,
  repainted PICTURES_PER_SECOND times a second; each number's time on the screen is written down.
- The microphone: a pipe source ("syncmic") fed by a writer paced on the system clock at
  44100 x (1 + mic ppm) samples a second, a MIC_TONE beep of BEEP_MS at every whole second of the
  system clock, at the sample that stands for that time on the device's clock.
- The system sound: the default sink is a pipe sink ("syncsink") whose FIFO a reader drains at
  44100 x (1 + system ppm) samples a second, so the sink and its monitor run on that clock; a
  player writes a SYSTEM_TONE beep at about every whole second and a half into it, placed on
  the sink's clock by its sample count, and the reader writes down when each began to play.

From the recording: per beep, its stream time (FFmpeg's decoded timestamps, the tone's band
alone) minus the stream time of the picture of the same instant (from the numbered pictures'
stamps, fitted over the seconds around it) is the offset (+: the sound late); the steps between
beeps tell a cut or a gap. A recording of the ffmpeg CLI grabbing the same display and sources
(FfmpegSyncPeer) is measured the same way.

    rig = SyncRig(mic_ppm=1000, system_ppm=-1000)
    with PulseServer(setup=rig.pulse_setup, default_sink=SYSTEM_SINK) as pulse, \
            Xvfb(1920, 1080) as xvfb:
        rig.start(pulse, xvfb)
        ... a live of the program with env=pulse.env on xvfb's display ...
        sync = measure(recording, rig.painted(), rig.system_beeps())
        print(sync["mic"].summary())

Run as its own process: python3 sync.py mic FIFO PPM | reader FIFO PPM BEEPS | player PPM |
paint TIMES FPS
(the rig's helpers; each paced on the system clock from its start).
"""
import bisect
import fcntl
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from xvfb import end  # noqa: E402

RATE = 44100
FRAME_BYTES = 4                       # stereo 16-bit
CHUNK = 441                           # samples a pacing step: 10 ms
PICTURES_PER_SECOND = 100
MIC_TONE, SYSTEM_TONE = 1000, 2500    # Hz
# The microphone beeps at every whole second of the system clock, the system sound half a
# second later, so that neither hides the other whatever either does.
PHASES = {"mic": 0.0, "system": 0.5}
TONES = {"mic": MIC_TONE, "system": SYSTEM_TONE}
BEEP_MS = 50
RAMP_MS = 2
AMPLITUDE = 16000
MIC_SOURCE, SYSTEM_SINK = "syncmic", "syncsink"
# A step between two beeps further than this from a second is a cut or a gap in the sound.
CUT_MS = 5.0
F_SETPIPE_SZ = 1031


def beep(rate, frequency):
    """The bytes of one stereo beep sampled at `rate`: a sine from phase 0, ramped in and out."""
    n = int(rate * BEEP_MS / 1000)
    ramp = int(rate * RAMP_MS / 1000)
    samples = []
    for i in range(n):
        gain = 1.0
        if i < ramp:
            gain = 0.5 - 0.5 * math.cos(math.pi * i / ramp)
        elif i >= n - ramp:
            gain = 0.5 - 0.5 * math.cos(math.pi * (n - 1 - i) / ramp)
        v = int(round(AMPLITUDE * gain * math.sin(2 * math.pi * frequency * i / rate)))
        samples += [v, v]
    return struct.pack("<%dh" % len(samples), *samples)


class BeepTrack:
    """The device's stream sample by sample: silence with a beep at every whole second (plus
    `phase`) of the system clock, on a clock of `rate` samples a second whose sample 0 stands for
    system time `origin`."""

    def __init__(self, rate, origin, frequency, phase):
        self.rate, self.origin, self.phase = rate, origin, phase
        self.sound = beep(RATE, frequency)  # the device plays its samples at its own pace
        self.length = len(self.sound) // FRAME_BYTES

    def onset(self, k):
        """The sample at which the beep of system second k (+ phase) begins."""
        return int(round((k + self.phase - self.origin) * self.rate))

    def chunk(self, start, count):
        """The bytes of samples [start, start + count)."""
        out = bytearray(count * FRAME_BYTES)
        first = math.floor(self.origin + start / self.rate - self.phase) - 1
        last = math.ceil(self.origin + (start + count) / self.rate - self.phase) + 1
        for k in range(first, last + 1):
            at = self.onset(k)
            lo, hi = max(at, start), min(at + self.length, start + count)
            if lo < hi:
                out[(lo - start) * FRAME_BYTES:(hi - start) * FRAME_BYTES] = \
                    self.sound[(lo - at) * FRAME_BYTES:(hi - at) * FRAME_BYTES]
        return bytes(out)


def paced_rate(ppm):
    return RATE * (1 + ppm / 1e6)


def run_mic(fifo, ppm):
    """Writes the microphone's sound into the pipe source's FIFO at its clock's pace: each chunk
    once the system clock has reached the end of the time it stands for."""
    rate = paced_rate(ppm)
    fd = os.open(fifo, os.O_WRONLY)
    origin = time.monotonic()
    track = BeepTrack(rate, origin, MIC_TONE, PHASES["mic"])
    written = 0
    while True:
        delay = origin + (written + CHUNK) / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        os.write(fd, track.chunk(written, CHUNK))
        written += CHUNK


def run_reader(fifo, ppm, beeps_path):
    """Drains the pipe sink's FIFO at its clock's pace. Writes down when, on the system clock,
    each beep the sink played began (what the sink took is placed by its count, so this holds
    whatever the player's buffering was), one line of nanoseconds a beep."""
    rate = paced_rate(ppm)
    fd = os.open(fifo, os.O_RDONLY)
    origin = time.monotonic()
    taken = 0
    quiet = 0  # samples of silence before the chunk
    with open(beeps_path, "a", buffering=1) as beeps:
        while True:
            delay = origin + (taken + CHUNK) / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            chunk = b""
            while len(chunk) < CHUNK * FRAME_BYTES:
                got = os.read(fd, CHUNK * FRAME_BYTES - len(chunk))
                if not got:
                    return
                chunk += got
            sound = chunk.lstrip(b"\0")
            if not sound:
                quiet += CHUNK
            else:
                first = (len(chunk) - len(sound)) // FRAME_BYTES
                if quiet + first >= rate * 0.3:
                    beeps.write("%d\n" % round((origin + (taken + first) / rate) * 1e9))
                quiet = (len(chunk) - len(chunk.rstrip(b"\0"))) // FRAME_BYTES
            taken += CHUNK


def run_player(ppm):
    """Writes the system sound to standard output (pacat plays it into the sink) as fast as it is
    taken: the sink takes it at its clock's pace, so sample n plays n / rate after the first, and
    the beeps are placed by sample count on that clock."""
    rate = paced_rate(ppm)
    # Sample 0 plays about when the player's buffer (pacat's latency) has filled.
    track = BeepTrack(rate, time.monotonic() + 0.1, SYSTEM_TONE, PHASES["system"])
    out = sys.stdout.buffer
    written = 0
    while True:
        out.write(track.chunk(written, CHUNK))
        out.flush()
        written += CHUNK


def paint_band(x, display, root, gc, width, height, number):
    from barcode_painter import cell_colours
    from barcode import CELLS
    band = max(height // 10, 1)
    for cell, colour in enumerate(cell_colours(number)):
        x0, x1 = cell * width // CELLS, (cell + 1) * width // CELLS
        x.XSetForeground(display, gc, colour)
        x.XFillRectangle(display, root, gc, x0, 0, x1 - x0, band)


def run_painter(times_path, fps):
    from desktop_painter import paint_forever
    with open(times_path, "w", buffering=1) as times:
        paint_forever(fps, paint_band,
                      lambda number: times.write("%d %d\n" % (number, time.monotonic_ns())))


class SyncRig:
    """The clocked sources: the pipe source and sink with their paced feeders, made the only
    microphone and the default sink of a PulseServer made with `pulse_setup`, and the numbered
    pictures on an Xvfb. Every process it starts it ends by its pid (stop).

        rig = SyncRig(mic_ppm=1000, system_ppm=-1000)
        with PulseServer(setup=rig.pulse_setup, default_sink=SYSTEM_SINK) as pulse, \
                Xvfb(1920, 1080) as xvfb:
            rig.start(pulse, xvfb)
    """

    def __init__(self, mic_ppm=0.0, system_ppm=0.0):
        self.mic_ppm, self.system_ppm = mic_ppm, system_ppm
        self.pulse = self.xvfb = None
        self.feeders, self.painters = [], []
        self.folder = tempfile.mkdtemp(prefix="sync-")
        self.mic_fifo = os.path.join(self.folder, "mic.fifo")
        self.sink_fifo = os.path.join(self.folder, "sink.fifo")
        self.times_path = os.path.join(self.folder, "painted.txt")
        self.beeps_path = os.path.join(self.folder, "system-beeps.txt")
        # The sink renders as far ahead of its reader as its FIFO holds (64 KiB, 370 ms, by
        # default): the FIFO is made here as small as the system allows and held open, so the
        # sink, which takes a FIFO that is there, finds it so, also after a restart.
        os.mkfifo(self.sink_fifo)
        self._sink_hold = os.open(self.sink_fifo, os.O_RDWR | os.O_NONBLOCK)
        fcntl.fcntl(self._sink_hold, F_SETPIPE_SZ, 4096)
        sample_form = "format=s16le rate=%d channels=2" % RATE
        # Made again by the server at each restart, before any client can connect.
        self.pulse_setup = [
            "load-module module-pipe-source source_name=%s file=%s %s "
            "source_properties=device.description=SyncMicrophone"
            % (MIC_SOURCE, self.mic_fifo, sample_form),
            "load-module module-pipe-sink sink_name=%s file=%s %s "
            "sink_properties=device.description=SyncSpeakers"
            % (SYSTEM_SINK, self.sink_fifo, sample_form),
            "set-default-sink %s" % SYSTEM_SINK,
        ]

    def _spawn(self, into, args, **kwargs):
        process = subprocess.Popen([sys.executable, os.path.abspath(__file__)] + args,
                                   stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
        into.append(process)
        return process

    def start(self, pulse, xvfb):
        self.pulse, self.xvfb = pulse, xvfb
        try:
            # The program takes the first microphone it lists.
            self.pulse.remove_microphone()
            self._feed()
            self._spawn(self.painters, ["paint", self.times_path, str(PICTURES_PER_SECOND)],
                        env=self.xvfb.environ(), stdout=subprocess.DEVNULL)
            return self
        except BaseException:
            self.stop()
            raise

    def _feed(self):
        self._spawn(self.feeders, ["reader", self.sink_fifo, repr(self.system_ppm),
                                   self.beeps_path], stdout=subprocess.DEVNULL)
        self._spawn(self.feeders, ["mic", self.mic_fifo, repr(self.mic_ppm)],
                    stdout=subprocess.DEVNULL)
        pacat = subprocess.Popen(
            ["pacat", "--playback", "--raw", "--device=" + SYSTEM_SINK, "--format=s16le",
             "--rate=%d" % RATE, "--channels=2", "--latency-msec=100"],
            env=self.pulse.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.feeders.append(pacat)
        self._spawn(self.feeders, ["player", repr(self.system_ppm)], stdout=pacat.stdin)
        pacat.stdin.close()

    def restart_sound_server(self, away_s, mic_ppm=None, system_ppm=None):
        """Kills the sound server (as a crash would) and starts it again `away_s` later with the
        same devices, their clocks now at `mic_ppm` and `system_ppm` when given (devices
        replugged: other clocks); the beeps go on at the system clock's whole seconds."""
        self.pulse.kill()
        self._end_all(self.feeders)
        # The pipe source makes its FIFO anew and refuses one that is there.
        if os.path.exists(self.mic_fifo):
            os.unlink(self.mic_fifo)
        time.sleep(away_s)
        if mic_ppm is not None:
            self.mic_ppm = mic_ppm
        if system_ppm is not None:
            self.system_ppm = system_ppm
        self.pulse.restart()
        self._feed()

    def running(self):
        return all(p.poll() is None for p in self.feeders + self.painters)

    @staticmethod
    def _end_all(processes):
        for process in reversed(processes):
            end(process, grace=5.0)
        processes.clear()

    def stop(self):
        self._end_all(self.feeders)
        self._end_all(self.painters)

    close = stop

    def painted(self):
        """{picture number: system time (s) once it was on the screen}."""
        painted = {}
        with open(self.times_path) as f:
            for line in f:
                words = line.split()
                if len(words) == 2:
                    painted[int(words[0])] = int(words[1]) / 1e9
        return painted

    def system_beeps(self):
        """The system times (s) at which the sink began to play each beep, in order."""
        with open(self.beeps_path) as f:
            return [int(line) / 1e9 for line in f if line.strip()]

    def remove(self):
        """Removes the rig's folder (its FIFOs and the painted times); after stop."""
        if self._sink_hold is not None:
            os.close(self._sink_hold)
            self._sink_hold = None
        shutil.rmtree(self.folder, ignore_errors=True)


class FfmpegSyncPeer:
    """The ffmpeg CLI grabbing the rig's display (x11grab) and both its sound sources (pulse),
    mixed (amix), publishing to the RTMP `url` with the common settings."""

    def __init__(self, rig, url, fps=25):
        self.rig, self.url, self.fps = rig, url, fps
        self.process = None

    def start(self):
        pulse_in = ["-f", "pulse", "-sample_rate", str(RATE), "-channels", "2"]
        command = [
            "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
            "-f", "x11grab", "-framerate", str(self.fps),
            "-video_size", "%dx%d" % (self.rig.xvfb.width, self.rig.xvfb.height),
            "-i", self.rig.xvfb.display] + pulse_in + ["-i", MIC_SOURCE] + pulse_in + [
            "-i", SYSTEM_SINK + ".monitor",
            "-filter_complex", "[1:a][2:a]amix=inputs=2:normalize=0[a]", "-map", "0:v",
            "-map", "[a]", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
            "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "flv", self.url]
        env = self.rig.xvfb.environ(self.rig.pulse.env)
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        return self

    def stop(self):
        from harness.hls_viewer import FfmpegPeer
        FfmpegPeer.stop(self)  # the same end as the other ffmpeg peer's: the FLV ended whole

    close = stop


# ---- reading a recording -------------------------------------------------------------------

BAND_WIDTH, BAND_ROWS = 352, 12


_SHOWN = re.compile(r"\bn:\s*(\d+)\s+pts:\s*-?\d+\s+pts_time:\s*(-?[\d.]+)")


def picture_times(recording):
    """[(stream s, picture number)] of every decoded picture whose number reads, in stream
    order. Only the band of the code is decoded and kept, a picture at a time. The stamps come
    from the same decoding (showinfo), and the pictures go out renumbered, so that none with the
    stamp of the one before is lost on the way and every stamp stays with its own picture."""
    from barcode import read_band
    size = BAND_WIDTH * BAND_ROWS
    with tempfile.TemporaryFile() as log:
        decoder = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-nostats", "-v", "info", "-i", recording, "-map", "0:v:0",
             "-fps_mode", "passthrough", "-vf",
             "crop=iw:ih/10:0:0,scale=%d:%d,format=gray,showinfo,setpts=N" % (
                 BAND_WIDTH, BAND_ROWS), "-f", "rawvideo", "-"],
            stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        planes = []
        try:
            while True:
                plane = decoder.stdout.read(size)
                if len(plane) < size:
                    break
                planes.append(read_band(plane, BAND_WIDTH, BAND_ROWS))
        finally:
            decoder.stdout.close()
            end(decoder, grace=60)
        log.seek(0)
        stamps = {int(m.group(1)): float(m.group(2))
                  for m in _SHOWN.finditer(log.read().decode(errors="replace"))}
    return [(stamps[i], number) for i, number in enumerate(planes)
            if number is not None and i in stamps]


_SILENCE = re.compile(r"silence_(start|end): (-?[\d.]+)")


def beep_onsets(recording, frequency):
    """The stream times (s) at which the beeps of `frequency` begin: the sound's tone band alone
    (two band-passes) rising out of a silence of at least 0.3 s and falling silent again, by
    FFmpeg's own timestamps (the end of the stream also ends a silence: no beep)."""
    band = "bandpass=f=%d:width_type=q:w=8" % frequency
    done = subprocess.run(
        ["ffmpeg", "-nostats", "-hide_banner", "-i", recording, "-map", "0:a:0", "-af",
         "pan=mono|c0=0.5*c0+0.5*c1,%s,%s,silencedetect=n=-36dB:d=0.3" % (band, band),
         "-f", "null", "-"], capture_output=True, timeout=1800)
    onsets, rising = [], None
    for m in _SILENCE.finditer(done.stderr.decode(errors="replace")):
        if m.group(1) == "end":
            rising = float(m.group(2))
        elif rising is not None:
            onsets.append(rising)
            rising = None
    return onsets


class PictureClock:
    """Stream time of the picture on the screen at a system time, fitted over the pictures
    painted within `span` s of it (each picture's number names when it was painted)."""

    def __init__(self, pictures, painted, span=3.0):
        pairs = sorted((painted[n], at) for at, n in pictures if n in painted)
        self.system = [p[0] for p in pairs]
        self.stream = [p[1] for p in pairs]
        self.span = span

    def stream_at(self, system):
        lo = bisect.bisect_left(self.system, system - self.span)
        hi = bisect.bisect_right(self.system, system + self.span)
        if hi - lo < 10:
            return None
        xs, ys = self.system[lo:hi], self.stream[lo:hi]
        mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
        sxx = sum((x - mx) ** 2 for x in xs)
        if sxx <= 0:
            return None
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
        return my + slope * (system - mx)

    def system_at(self, stream):
        """The system time of the picture nearest to stream time `stream`."""
        i = bisect.bisect_left(self.stream, stream)
        i = min(max(i, 0), len(self.stream) - 1) if self.stream else None
        return None if i is None else self.system[i] + (stream - self.stream[i])


def percentile(values, share):
    from harness.congestion import percentile as share_of
    return share_of(values, share) if values else None


class SourceSync:
    """The readings of one source in one recording: (system s of the beep, stream s of its
    onset, offset ms), in order, and the steps between consecutive beeps."""

    def __init__(self, name, readings):
        self.name = name
        self.readings = readings

    def offsets(self):
        return [r[2] for r in self.readings]

    def reference(self, seconds=10.0):
        """The median offset over the first `seconds` of beeps."""
        if not self.readings:
            return None
        first = self.readings[0][0]
        early = [r[2] for r in self.readings if r[0] - first < seconds]
        return percentile(early, 0.5)

    def deviations(self, reference_seconds=10.0):
        """(seconds from the first beep, offset minus the reference) per beep."""
        reference = self.reference(reference_seconds)
        if reference is None:
            return []
        first = self.readings[0][0]
        return [(r[0] - first, r[2] - reference) for r in self.readings]

    def steps(self):
        """(seconds from the first beep, ms by which a step between consecutive beeps misses a
        second): a cut (negative) or a gap (positive) in the sound shows here."""
        if not self.readings:
            return []
        first = self.readings[0][0]
        return [(b[0] - first, (b[1] - a[1]) * 1000 - (b[0] - a[0]) * 1000)
                for a, b in zip(self.readings, self.readings[1:]) if round(b[0] - a[0]) == 1]

    def _lone(self, limit_ms):
        """steps(), and the index of each lone reading's step in (its step out is the next)."""
        steps = self.steps()
        starts = []
        for i, ((at, ms), (next_at, next_ms)) in enumerate(zip(steps, steps[1:])):
            if ((not starts or starts[-1] < i - 1) and abs(ms) > limit_ms
                    and round(next_at - at) == 1 and abs(ms + next_ms) <= 1.0):
                starts.append(i)
        return steps, starts

    def lone_readings(self, limit_ms=CUT_MS):
        """The beeps read off on their own: a step over `limit_ms` into one beep that the step
        out of it, a second later, undoes to within a millisecond. A cut or a gap in the sound
        moves every beep after it; a beep whose onset or playing time alone was read off moves
        none."""
        steps, starts = self._lone(limit_ms)
        return [steps[i] for i in starts]

    def cuts(self, limit_ms=CUT_MS):
        """Steps over `limit_ms` between consecutive beeps that the beeps after them keep."""
        steps, starts = self._lone(limit_ms)
        marked = set(starts) | {i + 1 for i in starts}
        return [step for i, step in enumerate(steps) if abs(step[1]) > limit_ms and i not in marked]

    def windows(self, minutes, reference_seconds=60.0):
        """Per `minutes` of the live: (start minute, p50, p5, p95, largest |deviation|, count)."""
        rows = {}
        for at, d in self.deviations(reference_seconds):
            rows.setdefault(int(at // (minutes * 60)), []).append(d)
        return [(w * minutes, percentile(v, 0.5), percentile(v, 0.05), percentile(v, 0.95),
                 max(abs(x) for x in v), len(v)) for w, v in sorted(rows.items())]

    def summary(self, reference_seconds=10.0):
        if not self.readings:
            return "%s: no beep found" % self.name
        devs = [d for _, d in self.deviations(reference_seconds)]
        steps = [ms for _, ms in self.steps()]
        return ("%s: %d beeps, offset first %+.1f ms (median of the first %g s), deviation from "
                "it %+.1f..%+.1f ms (p5 %+.1f, p95 %+.1f), last 10 %+.1f ms; steps off a second "
                "%+.1f..%+.1f ms, %d beyond %g ms" % (
                    self.name, len(self.readings), self.reference(reference_seconds),
                    reference_seconds, min(devs), max(devs), percentile(devs, 0.05),
                    percentile(devs, 0.95), sum(devs[-10:]) / len(devs[-10:]),
                    min(steps) if steps else 0, max(steps) if steps else 0,
                    len(self.cuts()), CUT_MS))


def source_sync(name, onsets, clock, beeps):
    """Pairs each beep onset in the recording with the system time `beeps` says it sounded at:
    the first (and the first after a gap) by the picture of its instant, each next one by the
    time since the one before, so a sound that has walked far still finds its own."""
    readings = []
    previous = None  # (onset, beep)
    for onset in onsets:
        # After seconds without a beep (the sound server away) the sound may stand anywhere:
        # found again by its picture.
        if previous is not None and onset - previous[0] > 3:
            previous = None
        if previous is None:
            guess = clock.system_at(onset)
            if guess is None:
                continue
        else:
            guess = previous[1] + (onset - previous[0])
        i = bisect.bisect_left(beeps, guess)
        near = [b for b in beeps[max(0, i - 1):i + 1]]
        if not near:
            continue
        beep = min(near, key=lambda b: abs(b - guess))
        # Sound walks, is cut or gapped by well under 0.3 s between two beeps; an onset this far
        # off every beep is none of them. The first is found by its picture: half a second.
        if abs(beep - guess) > (0.3 if previous else 0.5) or (previous and beep <= previous[1]):
            continue
        stream = clock.stream_at(beep)
        if stream is None:
            continue
        previous = (onset, beep)
        readings.append((beep, onset, (onset - stream) * 1000))
    return SourceSync(name, readings)


def measure(recording, painted, system_beeps):
    """{"mic": SourceSync, "system": SourceSync} of a recording, with the rig's `painted` and
    `system_beeps`; the microphone beeps at the system clock's whole seconds."""
    clock = PictureClock(picture_times(recording), painted)
    seconds = range(math.floor(min(painted.values())), math.ceil(max(painted.values())) + 1)
    beeps = {"mic": [k + PHASES["mic"] for k in seconds], "system": sorted(system_beeps)}
    return {name: source_sync(name, beep_onsets(recording, TONES[name]), clock, beeps[name])
            for name in ("mic", "system")}


def main():
    role, args = sys.argv[1], sys.argv[2:]
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    if role == "mic":
        run_mic(args[0], float(args[1]))
    elif role == "reader":
        run_reader(args[0], float(args[1]), args[2])
    elif role == "player":
        run_player(float(args[0]))
    elif role == "paint":
        run_painter(args[0], float(args[1]))
    else:
        sys.exit("usage: sync.py mic FIFO PPM | reader FIFO PPM BEEPS | player PPM | paint TIMES FPS")


if __name__ == "__main__":
    main()
