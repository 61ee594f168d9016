"""A private PulseAudio sound server for tests.

Each PulseServer runs its own `pulseaudio` in the foreground with its own runtime folder and
socket, so several can run side by side; clients reach it through the environment in `env`
(PULSE_SERVER). It holds:

- a null sink "speakers", the default sink: what plays there is the system sound (its monitor);
- a null sink "micfeed" and a remap source "testmic" on its monitor (mono, 48000 Hz), the
  microphone: what plays into "micfeed" is what the microphone hears.

Tones are played with paplay. Every process started here is ended by its pid. `kill` ends the
server as a crash would and `restart` starts it again on the same socket with the same devices,
so a client that lost it can find it again under the same address.

Use from Python:

    with PulseServer() as pulse:
        tone = pulse.play_tone("micfeed", 300)
        ... run a client with env=pulse.env ...
        tone.stop()

Use from another language (the C++ tests' fixture does this): run `python3 pulse.py serve`. It
prints one line "PULSE_SERVER=<address>" once the server is ready, then answers one line per
command read from standard input:

    tone <sink> <frequency Hz> <amplitude 0-32767>   ->  "tone <id>"
    stop <id>                                       ->  "ok"
    pactl <arguments...>                            ->  "ok <exit status> <first output word>"
    kill                                            ->  "ok" (SIGKILL; its tones end with it)
    restart                                         ->  "ok" once it is back on the same socket

End of input (also when the caller dies) stops the tones and the server, and the program exits.
"""

import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

MIC_SINK = "micfeed"
MIC_SOURCE = "testmic"
MIC_DESCRIPTION = "Test Microphone"
SYSTEM_SINK = "speakers"
# The microphone's remap source, as -L and pactl load-module take its arguments.
MIC_MODULE_ARGS = ["source_name=%s" % MIC_SOURCE, "master=%s.monitor" % MIC_SINK, "channels=1",
                   "rate=48000", "channel_map=mono", "master_channel_map=front-left",
                   "source_properties=\"device.description='%s'\"" % MIC_DESCRIPTION]


class Tone:
    """One paplay process playing a sine into a sink."""

    def __init__(self, process):
        self.process = process

    @property
    def pid(self):
        return self.process.pid

    def stop(self):
        _end(self.process)


def _end(process, grace=3.0):
    if process.poll() is not None:
        return
    os.kill(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        os.kill(process.pid, signal.SIGKILL)
        process.wait()


class PulseServer:
    def __init__(self, keep_log=False, setup=(), default_sink=SYSTEM_SINK):
        """setup: lines of PulseAudio's command language (load-module ..., set-default-sink ...)
        run after the devices above are made and before any client can connect, at the start and
        at every restart; default_sink: the sink made the default once the server is up."""
        self.folder = None
        self.process = None
        self.tones = []
        self.keep_log = keep_log
        self.setup = list(setup)
        self.default_sink = default_sink
        self._tone_files = {}

    @property
    def socket(self):
        return os.path.join(self.folder, "native")

    @property
    def env(self):
        """The variables a client needs, on top of os.environ."""
        env = dict(os.environ)
        env["PULSE_SERVER"] = "unix:" + self.socket
        env["PULSE_RUNTIME_PATH"] = os.path.join(self.folder, "runtime")
        # Clients would otherwise look for a cookie in the real home; the socket needs none.
        env["PULSE_COOKIE"] = os.path.join(self.folder, "cookie")
        return env

    def start(self, timeout=15.0):
        self.folder = tempfile.mkdtemp(prefix="pulse-")
        os.makedirs(os.path.join(self.folder, "runtime"), mode=0o700)
        return self._launch(timeout)

    def _launch(self, timeout):
        runtime = os.path.join(self.folder, "runtime")
        env = dict(os.environ)
        env.update(
            HOME=self.folder,
            XDG_RUNTIME_DIR=runtime,
            PULSE_RUNTIME_PATH=runtime,
            XDG_CONFIG_HOME=os.path.join(self.folder, "config"),
        )
        env.pop("PULSE_SERVER", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        # As root pulseaudio warns that it is meant for --system, but runs as a per-user server
        # when the runtime folder is its own; -n loads no default script, so only what is
        # loaded here exists.
        args = [
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
            "--use-pid-file=false", "--realtime=false", "--high-priority=false",
            "--disallow-exit=true", "--log-target=stderr", "--log-level=warning",
            "-L", "module-null-sink sink_name=%s sink_properties=device.description=Speakers"
            % SYSTEM_SINK,
            "-L", "module-null-sink sink_name=%s" % MIC_SINK,
            "-L", " ".join(["module-remap-source"] + MIC_MODULE_ARGS),
        ]
        if self.setup:
            script = os.path.join(self.folder, "setup.pa")
            with open(script, "w") as f:
                f.write("\n".join(self.setup) + "\n")
            args += ["-F", script]
        # Clients come in last: they find every device in place.
        args += ["-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % self.socket]
        log = open(os.path.join(self.folder, "pulseaudio.log"), "ab")
        self.process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=subprocess.STDOUT)
        log.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("pulseaudio ended: " + self.log())
            if self.pactl("set-default-sink", self.default_sink) == 0:
                if self.pactl("get-source-volume", MIC_SOURCE) != 0:
                    self.stop()
                    raise RuntimeError("the test microphone is missing: " + self.log())
                return self
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("pulseaudio did not come up within %.0f s" % timeout)

    def kill(self):
        """Kills the server (SIGKILL), as a crash would; its clients and tones lose it. The
        tones' players end with it."""
        if self.process is not None:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()
            self.process = None
        for tone in self.tones:
            tone.stop()
        self.tones = []

    def hold(self, seconds):
        """Stops the server (SIGSTOP) for `seconds` and lets it go on, as a machine too busy to
        run it would: its clients get nothing meanwhile and what it missed at once after."""
        os.kill(self.process.pid, signal.SIGSTOP)
        try:
            time.sleep(seconds)
        finally:
            os.kill(self.process.pid, signal.SIGCONT)

    def restart(self, timeout=15.0):
        """Starts the server again on the same socket, with the same sinks and microphone; the
        address in `env` stays valid. Tones must be played again."""
        if self.process is not None:
            self.kill()
        return self._launch(timeout)

    def log(self):
        try:
            with open(os.path.join(self.folder, "pulseaudio.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def pactl(self, *args):
        """pactl's exit status."""
        return self.pactl_output(*args)[0]

    def pactl_output(self, *args):
        """pactl's exit status and what it printed (load-module prints the module's index)."""
        done = subprocess.run(["pactl", *args], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              timeout=10)
        return done.returncode, done.stdout

    def remove_microphone(self):
        """Unplugs the microphone: unloads its remap source (the clients reading it lose it)."""
        status, output = self.pactl_output("list", "short", "modules")
        for line in output.splitlines():
            fields = line.split("\t")
            if len(fields) >= 3 and fields[1] == "module-remap-source" \
                    and "source_name=%s " % MIC_SOURCE in fields[2] + " ":
                if self.pactl("unload-module", fields[0]) != 0:
                    raise RuntimeError("cannot unload the microphone's module " + fields[0])
                return
        raise RuntimeError("the microphone is not loaded: %d %s" % (status, output))

    def restore_microphone(self):
        """Plugs the microphone back under the same name and description."""
        status, output = self.pactl_output("load-module", "module-remap-source", *MIC_MODULE_ARGS)
        if status != 0:
            raise RuntimeError("cannot load the microphone again: " + output)

    def _tone_file(self, frequency, amplitude, seconds=600, rate=48000):
        key = (frequency, amplitude)
        if key not in self._tone_files:
            path = os.path.join(self.folder, "tone-%g-%d.wav" % key)
            # One period repeated, so a long file costs little to make.
            period = [int(round(amplitude * math.sin(2 * math.pi * frequency * i / rate)))
                      for i in range(rate)]
            second = struct.pack("<%dh" % rate, *period)
            with wave.open(path, "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(rate)
                for _ in range(seconds):
                    w.writeframes(second)
            self._tone_files[key] = path
        return self._tone_files[key]

    def play_tone(self, sink, frequency, amplitude=10000):
        """Plays a sine (whole-Hz frequencies repeat seamlessly) into sink for ten minutes."""
        process = subprocess.Popen(
            ["paplay", "--device=" + sink, "--latency-msec=100",
             self._tone_file(frequency, amplitude)],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        tone = Tone(process)
        self.tones.append(tone)
        return tone

    def stop(self):
        for tone in self.tones:
            tone.stop()
        self.tones = []
        if self.process is not None:
            _end(self.process)
            self.process = None
        if self.folder and not self.keep_log:
            shutil.rmtree(self.folder, ignore_errors=True)

    close = stop  # as the other harness peers name it

    def __enter__(self):
        return self.start() if self.process is None else self

    def __exit__(self, *exc):
        self.stop()


def serve():
    pulse = PulseServer()

    def on_signal(signum, frame):
        pulse.stop()
        sys.exit(0)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, on_signal)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    try:
        pulse.start()
        print("PULSE_SERVER=unix:" + pulse.socket, flush=True)
        tones = {}
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "tone" and len(words) == 4:
                tone = pulse.play_tone(words[1], float(words[2]), int(words[3]))
                tones[tone.pid] = tone
                print("tone %d" % tone.pid, flush=True)
            elif words[0] == "stop" and len(words) == 2 and int(words[1]) in tones:
                tones.pop(int(words[1])).stop()
                print("ok", flush=True)
            elif words == ["kill"]:
                pulse.kill()
                tones.clear()
                print("ok", flush=True)
            elif words == ["restart"]:
                pulse.restart()
                tones.clear()
                print("ok", flush=True)
            elif words[0] == "pactl":
                status, output = pulse.pactl_output(*words[1:])
                first = output.split()[0] if output.split() else "-"
                print("ok %d %s" % (status, first), flush=True)
            else:
                print("error unknown command", flush=True)
    finally:
        pulse.stop()


if __name__ == "__main__":
    if sys.argv[1:] == ["serve"]:
        serve()
    else:
        sys.exit("usage: pulse.py serve")
