"""A GStreamer player attached to a stream at the server: gst-launch-1.0 with rtmp2src and
flvdemux, printing every video buffer it receives. GStreamer's RTMP source ends at the end of a
publication (nginx tells its players when the publisher leaves), so a player still running tells
that the publication it joined went on. Its sinks do not hold the pipeline back for preroll, so
the pictures flow also while the sound track has not begun (or never does).

    player = GstPlayer(server.rtmp_url("key"))
    ...
    player.running()            # still playing
    stamps = player.stamps()    # ends it; video pts in ms, in arrival order
"""
import re
import signal
import subprocess
import tempfile
import threading

_PTS = re.compile(r"GstFakeSink:video: last-message = chain.*?dts: (\d+):(\d\d):(\d\d)\.(\d{9})")


class GstPlayer:
    def __init__(self, url):
        self._errors = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            ["stdbuf", "-oL", "gst-launch-1.0", "-v", "rtmp2src", "location=" + url, "!",
             "flvdemux", "name=d", "d.video", "!", "queue", "!", "fakesink", "name=video",
             "silent=false", "sync=false", "async=false", "d.audio", "!", "queue", "!", "fakesink",
             "sync=false", "async=false"],
            stdout=subprocess.PIPE, stderr=self._errors, stdin=subprocess.DEVNULL, text=True)
        self._stamps = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            found = _PTS.search(line)
            if found:
                h, m, s, ns = (int(x) for x in found.groups())
                with self._lock:
                    self._stamps.append(((h * 60 + m) * 60 + s) * 1000 + ns // 1_000_000)

    def errors(self):
        """What the player wrote to its standard error."""
        self._errors.seek(0)
        return self._errors.read()

    def running(self):
        return self.proc.poll() is None

    def count(self):
        with self._lock:
            return len(self._stamps)

    def stamps(self):
        """Ends the player by its id and returns the video stamps it received (ms)."""
        self.close(gently=True)
        self._reader.join(timeout=10)
        with self._lock:
            return list(self._stamps)

    def close(self, gently=False):
        if self.proc.poll() is None:
            if gently:
                self.proc.send_signal(signal.SIGINT)
                try:
                    self.proc.wait(timeout=10)
                    return
                except subprocess.TimeoutExpired:
                    pass
            self.proc.kill()
            self.proc.wait()


def largest_step(stamps):
    """The largest step forward between consecutive stamps (ms); 0 with fewer than two."""
    return max((b - a for a, b in zip(stamps, stamps[1:])), default=0)
