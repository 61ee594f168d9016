"""A throw-away X server (Xvfb) for end-to-end tests and benchmarks.

    with Xvfb(1920, 1080) as x:
        x.paint_root("red")
        env = x.environ()   # os.environ with DISPLAY set
        painter = x.start_painter()   # a moving desktop until painter.stop() or x.stop()

The server picks a free display number itself (-displayfd), so parallel runs never collide; it
listens on no TCP port and is ended by its pid when the block ends, also on failure.
"""
import os
import select
import signal
import subprocess
import sys
import time

PAINTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "desktop_painter.py")


def end(process, grace=10.0):
    """Ends a process we started (None: none was), by its pid: SIGTERM, then SIGKILL after
    `grace` s."""
    if process is not None and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Painter:
    """The process that keeps the root window moving; ended by its pid."""

    def __init__(self, process):
        self.process = process

    def running(self):
        return self.process.poll() is None

    def stop(self):
        end(self.process)


class Xvfb:
    def __init__(self, width=1920, height=1080, depth=24, timeout=20.0):
        self.width = width
        self.height = height
        self.depth = depth
        self.timeout = timeout
        self.display = None
        self.process = None
        self.painters = []

    def start(self):
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                 f"{self.width}x{self.height}x{self.depth}", "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_end)
            write_end = -1
            number = b""
            deadline = time.monotonic() + self.timeout
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    break
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        finally:
            if write_end >= 0:
                os.close(write_end)
            os.close(read_end)
        if not number.endswith(b"\n"):
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        return self

    def stop(self):
        for painter in self.painters:
            painter.stop()
        self.painters = []
        if self.process is None:
            return
        end(self.process)
        self.process = None

    close = stop  # as the other harness peers name it

    def kill(self, sig=signal.SIGKILL):
        """Ends the server at once by its pid, as a crash of the X server would, and reaps it."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(sig)
            self.process.wait(timeout=10)

    def environ(self, base=None):
        env = dict(os.environ if base is None else base)
        env["DISPLAY"] = self.display
        return env

    def paint_root(self, colour):
        """Paints the root window one colour (xsetroot -solid)."""
        subprocess.run(["xsetroot", "-solid", colour], env=self.environ(), check=True)

    def start_painter(self, fps=25, kind="moving"):
        """Repaints the whole root window `fps` times a second (desktop_painter.py), so a desktop
        capture sees every picture change; `kind` "colour-bars" paints still test bars instead.
        Ended with the server at the latest."""
        painter = Painter(subprocess.Popen([sys.executable, PAINTER, str(fps), kind],
                                           env=self.environ(),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.painters.append(painter)
        return painter

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
