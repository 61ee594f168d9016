"""Headless chromium as a front end, driven over the DevTools protocol on a pipe.

Chromium reads protocol messages on its fd 3 and writes them on its fd 4 (--remote-debugging-pipe),
so no debugging port is opened. Host names resolve to loopback only and background traffic is off,
so a page can reach nothing but 127.0.0.1.

    with Chromium(800, 600) as browser:
        page = browser.open("http://127.0.0.1:%d/page.html" % port)
        page.wait_for("window.ready === true")
        value = page.evaluate("window.result")       # JSON values come back as Python values
        png = page.screenshot()
        page.close()                                 # closes the tab (and its WebSockets)

Every event is kept with the time.monotonic() of its arrival (`browser.events(method)`), so a
test can tell when the page sent what, for instance with Network.webSocketFrameSent.

    width, height, pixel = png_pixels(png)           # pixel(x, y) -> (r, g, b)
"""
import base64
import fcntl
import json
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import zlib

CHROMIUM = shutil.which("chromium", path="/usr/bin:/bin") or "/usr/bin/chromium"

FLAGS = ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--no-default-browser-check", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-extensions",
         "--disable-default-apps", "--disable-domain-reliability", "--metrics-recording-only",
         "--no-proxy-server", "--mute-audio", "--hide-scrollbars",
         "--force-device-scale-factor=1"]
# Every name fails to resolve; a test may map some to 127.0.0.1 before these rules.
LOOPBACK_ONLY = "MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"


def _above(fd, lowest=10):
    high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, lowest)
    os.close(fd)
    return high


class CdpError(RuntimeError):
    pass


class Chromium:
    def __init__(self, width=800, height=600, timeout=30.0, host_rules=LOOPBACK_ONLY):
        self.width, self.height = width, height
        self.host_rules = host_rules
        self.timeout = timeout
        self.process = None
        self.profile = None
        self._to_browser = self._from_browser = -1
        self._next_id = 0
        self._replies = {}
        self._events = []
        self._arrived = threading.Condition()
        self._reader = None
        self._write_lock = threading.Lock()

    # -- life cycle ---------------------------------------------------------------------------

    def start(self):
        self.profile = tempfile.mkdtemp(prefix="chromium-profile.")
        commands_read, commands_write = os.pipe()
        replies_read, replies_write = os.pipe()
        # The child's ends move above 3 and 4 so that putting them there overwrites neither.
        commands_read, replies_write = _above(commands_read), _above(replies_write)
        try:
            # The launcher script execs the browser; bash (dash takes only one-digit descriptors)
            # puts the pipe ends on 3 and 4.
            script = 'exec "$0" "$@" 3<&%d 4>&%d %d<&- %d>&-' % (
                commands_read, replies_write, commands_read, replies_write)
            args = FLAGS + ["--host-resolver-rules=" + self.host_rules,
                            "--remote-debugging-pipe", "--user-data-dir=" + self.profile,
                            "--window-size=%d,%d" % (self.width, self.height), "about:blank"]
            with open(os.path.join(self.profile, "stderr.log"), "wb") as log:
                self.process = subprocess.Popen(
                    ["/bin/bash", "-c", script, CHROMIUM] + args,
                    pass_fds=(commands_read, replies_write), stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        finally:
            os.close(commands_read)
            os.close(replies_write)
        self._to_browser, self._from_browser = commands_write, replies_read
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            self.call("Browser.getVersion")
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        if self.process is not None:
            # The whole group: the browser's helpers (zygotes, renderers) may outlive it.
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()
            self.process = None
        if self._to_browser >= 0:
            os.close(self._to_browser)
            self._to_browser = -1
        if self._reader is not None:
            self._reader.join(10)
            self._reader = None
        if self._from_browser >= 0:
            os.close(self._from_browser)
            self._from_browser = -1
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)
            self.profile = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def log(self):
        try:
            with open(os.path.join(self.profile, "stderr.log"), errors="replace") as f:
                return f.read()
        except (OSError, TypeError):
            return ""

    # -- the protocol -------------------------------------------------------------------------

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self._from_browser, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk
            *messages, pending = pending.split(b"\0")
            now = time.monotonic()
            with self._arrived:
                for raw in messages:
                    message = json.loads(raw)
                    if "id" in message:
                        self._replies[message["id"]] = message
                    else:
                        self._events.append((now, message))
                self._arrived.notify_all()
        with self._arrived:
            self._replies[None] = {"error": {"message": "the browser closed its pipe"}}
            self._arrived.notify_all()

    def call(self, method, params=None, session=None, timeout=None):
        """Sends one command and returns its result; raises CdpError on an error reply."""
        with self._arrived:
            self._next_id += 1
            number = self._next_id
        message = {"id": number, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = memoryview(json.dumps(message).encode() + b"\0")
        with self._write_lock:
            while data:
                data = data[os.write(self._to_browser, data):]
        deadline = time.monotonic() + (timeout or self.timeout)
        with self._arrived:
            while number not in self._replies:
                left = deadline - time.monotonic()
                if None in self._replies:
                    raise CdpError("%s: the browser is gone; its log:\n%s"
                                   % (method, self.log()[-2000:]))
                if left <= 0:
                    raise CdpError("%s: no answer in %s s" % (method, timeout or self.timeout))
                self._arrived.wait(left)
            reply = self._replies.pop(number)
        if "error" in reply:
            raise CdpError("%s: %s" % (method, reply["error"]))
        return reply.get("result", {})

    def events(self, method, session=None):
        """(arrival time, params) of every event of `method` so far, oldest first."""
        with self._arrived:
            return [(at, e.get("params", {})) for at, e in self._events
                    if e.get("method") == method and (session is None or e.get("sessionId") == session)]

    def open(self, url):
        """A new tab showing `url`, attached for commands."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, target, session)
        page.call("Emulation.setDeviceMetricsOverride",
                  {"width": self.width, "height": self.height, "deviceScaleFactor": 1,
                   "mobile": False})
        page.call("Network.enable")
        page.call("Runtime.enable")
        page.call("Page.navigate", {"url": url})
        return page


class Page:
    def __init__(self, browser, target, session):
        self.browser, self.target, self.session = browser, target, session

    def call(self, method, params=None, timeout=None):
        return self.browser.call(method, params, self.session, timeout)

    def events(self, method):
        return self.browser.events(method, self.session)

    def evaluate(self, expression, timeout=None):
        """The JSON value of `expression`; a thrown exception becomes a CdpError."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                           timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise CdpError("%s: %s" % (expression, details.get("exception", {}).get(
                "description", details.get("text"))))
        return result["result"].get("value")

    def wait_for(self, expression, timeout=30.0, step=0.1):
        """The value of `expression` once it is truthy; fails after `timeout` s."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("%s still false after %s s" % (expression, timeout))
            time.sleep(step)

    def screenshot(self):
        """The visible page as PNG bytes."""
        return base64.b64decode(self.call("Page.captureScreenshot", {"format": "png"})["data"])

    def close(self):
        """Closes the tab; once only."""
        if self.target:
            self.browser.call("Target.closeTarget", {"targetId": self.target})
            self.target = None


def png_pixels(data):
    """(width, height, pixel) of an 8-bit RGB or RGBA PNG; pixel(x, y) is (r, g, b)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, header, compressed = 8, None, []
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if zlib.crc32(kind + body) != struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]:
            raise ValueError("bad CRC in a %r chunk" % kind)
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed.append(body)
        elif kind == b"IEND":
            break
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("unsupported PNG: depth %d colour type %d interlace %d"
                         % (depth, colour, interlace))
    size = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(compressed))
    stride = width * size
    if len(raw) != height * (stride + 1):
        raise ValueError("PNG data of %d bytes for %dx%d" % (len(raw), width, height))
    rows = []

    def row(y):
        # Rows are unfiltered on demand, each from the one above.
        while len(rows) <= y:
            index = len(rows)
            kind = raw[index * (stride + 1)]
            line = bytearray(raw[index * (stride + 1) + 1:(index + 1) * (stride + 1)])
            above = rows[-1] if rows else bytes(stride)
            for i in range(stride):
                left = line[i - size] if i >= size else 0
                up = above[i]
                if kind == 1:
                    line[i] = (line[i] + left) & 0xFF
                elif kind == 2:
                    line[i] = (line[i] + up) & 0xFF
                elif kind == 3:
                    line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
                elif kind == 4:
                    corner = above[i - size] if i >= size else 0
                    p = left + up - corner
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                    guess = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                    line[i] = (line[i] + guess) & 0xFF
            rows.append(bytes(line))
        return rows[y]

    def pixel(x, y):
        line = row(y)
        return tuple(line[x * size:x * size + 3])

    return width, height, pixel
