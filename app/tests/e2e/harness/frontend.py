"""The web front end as the program's tests play it: a WebSocket client (python3-websockets) that
sends JSON envelopes, collects every reply and push, and can keep the heartbeat going.

    async with Frontend.connect(url) as fe:            # subprotocol "null"; None offers none
        fe.start_heartbeat()                           # type 0 every 2 s
        await fe.send(1, {})                           # GET_VERSION
        reply = await fe.expect(1)                     # the oldest of type 1 not handed out yet
        beat = await fe.expect_new(0)                  # one that arrives from now on
        push = await fe.expect(202, timeout=5)

Every received frame is kept in `fe.received` (parsed envelopes; frames that are not JSON are
kept as text), so a test can also look back at what arrived in what order.

The program serves the front end only with the "HttpServerSystem" plug-in installed:

    installation = Installation(settings=ANY_PORTS, plugins={"coreSystem": [http_server_plugin()]})
    ports = await_ports(installation)                  # {"websocket1": port, ...} from the log
    url = "ws://127.0.0.1:%d/signal" % ports["websocket1"]
    await_endpoint(url)                                # once the program has registered it
"""
import asyncio
import contextlib
import json
import os
import re
import time

import websockets

INSTANCES = ("websocket1", "websocket2", "websocket3", "websocket4")
# Settings that let the system choose every instance's port (read back with await_ports).
ANY_PORTS = {"httpserver": {name: {"port": 0} for name in INSTANCES}}
_LISTENING = re.compile(r"HttpServer (websocket\d) listening on [\d.]+:(\d+)")
_FIRST_LISTENING = re.compile(r"HttpServer websocket1 listening on [\d.]+:(\d+)\n")


def http_server_plugin():
    """The built "HttpServerSystem" plug-in, for an installation's coreSystem folder."""
    build = os.environ.get("CORVANE_BUILD_DIR", "build")
    return os.path.join(build, "bin", "coreSystem", "HttpServer_vsystem.dll")


def await_ports(installation, timeout=30.0):
    """The port of each instance, as the component logs it when it listens."""
    deadline = time.monotonic() + timeout
    while True:
        ports = {m.group(1): int(m.group(2)) for m in _LISTENING.finditer(installation.log_text())}
        if len(ports) == len(INSTANCES):
            return ports
        if time.monotonic() > deadline:
            raise AssertionError("instances not listening: %r" % ports)
        time.sleep(0.05)


def await_endpoint(url, timeout=30.0):
    """Returns once `url` accepts a WebSocket: the instances listen from start-up, but their
    paths exist only once the program has registered them."""
    async def probe():
        async with Frontend.connect(url, retry_for=timeout):
            pass
    asyncio.run(probe())


def start_linked(env, owned, settings=None, plugins=None, **installation):
    """Starts the program in a new installation with the WebSocket plug-in on free ports (more
    settings, plug-ins and Installation arguments may follow), appended to `owned` at once so
    that it is closed also on failure; returns it, its process and the first instance's
    "/signal" URL once that accepts a front end."""
    made, process = _start_installed(env, owned, settings, plugins, installation)
    url = "ws://127.0.0.1:%d/signal" % await_ports(made)["websocket1"]
    await_endpoint(url)
    return made, process, url


def _start_installed(env, owned, settings, plugins, installation):
    from harness.corvane import Installation  # here: some users load this module on its own
    folders = {folder: list(paths) for folder, paths in (plugins or {}).items()}
    folders.setdefault("coreSystem", []).append(http_server_plugin())
    made = Installation(settings=dict(ANY_PORTS, **(settings or {})), env=env, plugins=folders,
                        **installation)
    owned.append(made)
    return made, made.start()


def start_on_listening(env, owned, settings=None, plugins=None, **installation):
    """As start_linked, but returns as soon as the program has written the first instance's
    "listening" line (its log followed every 2 ms), with no probe connection before: the front
    end that connects then is the program's first. Returns the installation, the process, the
    URL and that log line (its `when` is the program's own stamp of its readiness)."""
    made, process = _start_installed(env, owned, settings, plugins, installation)
    deadline = time.monotonic() + 30.0
    text = ""
    with _open_when_there(made.log_path, deadline) as log:
        while True:
            text += log.read()
            m = _FIRST_LISTENING.search(text)
            if m:
                break
            if not process.running() or time.monotonic() > deadline:
                raise AssertionError("no \"listening\" line; log tail:\n" + text[-2000:])
            time.sleep(0.002)
    from harness.corvane import parse_log
    line = next(l for l in parse_log(text) if _FIRST_LISTENING.search(l.text + "\n"))
    return made, process, "ws://127.0.0.1:%d/signal" % int(m.group(1)), line


def _open_when_there(path, deadline):
    while True:
        try:
            return open(path, encoding="utf-8", errors="replace")
        except FileNotFoundError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.002)


class Frontend:
    """One front end on one connection; make it with Frontend.connect."""

    def __init__(self, ws):
        self.ws = ws
        self.received = []       # every frame, in arrival order
        self._cursor = {}        # per type: how many of that type expect() has handed out
        self._next = 0           # how many frames next() has handed out
        self._arrived = asyncio.Condition()
        self._reader = asyncio.ensure_future(self._read())
        self._heartbeat = None
        self.closed = asyncio.Event()

    @classmethod
    @contextlib.asynccontextmanager
    async def connect(cls, url, subprotocol="null", origin=None, retry_for=10.0):
        """Connects, retrying every 100 ms for `retry_for` seconds while the program starts."""
        deadline = time.monotonic() + retry_for
        while True:
            try:
                ws = await websockets.connect(
                    url, subprotocols=[subprotocol] if subprotocol else None, origin=origin,
                    max_size=None, ping_interval=None)
                break
            except (OSError, websockets.exceptions.InvalidStatusCode):
                if time.monotonic() > deadline:
                    raise
                await asyncio.sleep(0.1)
        fe = cls(ws)
        try:
            yield fe
        finally:
            await fe.close()

    async def _read(self):
        try:
            async for frame in self.ws:
                try:
                    item = json.loads(frame) if isinstance(frame, str) else frame
                except ValueError:
                    item = frame
                async with self._arrived:
                    self.received.append(item)
                    self._arrived.notify_all()
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            self.closed.set()
            async with self._arrived:
                self._arrived.notify_all()

    async def send(self, type_, data=None, code=0, message="", timestamp=0):
        """One request with all five envelope members."""
        await self.ws.send(json.dumps({"type": type_, "code": code, "message": message,
                                       "data": data, "timestamp": timestamp}))

    async def send_raw(self, frame):
        await self.ws.send(frame)

    def of_type(self, type_):
        return [e for e in self.received if isinstance(e, dict) and e.get("type") == type_]

    async def expect(self, type_, timeout=10.0):
        """The oldest envelope of `type_` that expect() has not handed out yet, which may have
        arrived long ago; waits for one when there is none."""
        return await asyncio.wait_for(self._take(type_), timeout)

    def expect_new(self, type_, timeout=10.0):
        """The first envelope of `type_` that arrives after this call, however many earlier ones
        expect() has not handed out yet; expect() goes on after it. It counts from the call, not
        from the await, so a reply to a request sent in between is not missed:

            answered = fe.expect_new(0)
            await fe.send(0, {})
            await answered
        """
        return asyncio.wait_for(self._take(type_, len(self.of_type(type_))), timeout)

    async def _take(self, type_, index=None):
        """The envelope of `type_` at `index` of its kind (else at expect()'s place) once it has
        come; expect() goes on after it."""
        async with self._arrived:
            while True:
                found = self.of_type(type_)
                at = self._cursor.get(type_, 0) if index is None else index
                if len(found) > at:
                    self._cursor[type_] = max(self._cursor.get(type_, 0), at + 1)
                    return found[at]
                if self.closed.is_set():
                    raise ConnectionError("closed before a message of type %s" % type_)
                await self._arrived.wait()

    async def next(self, timeout=10.0):
        """The next frame of any kind not yet handed out by next(), in arrival order."""
        async def wait():
            async with self._arrived:
                while len(self.received) <= self._next:
                    if self.closed.is_set():
                        raise ConnectionError("closed")
                    await self._arrived.wait()
                self._next += 1
                return self.received[self._next - 1]
        return await asyncio.wait_for(wait(), timeout)

    async def expect_no_frame(self, within=1.0):
        """Fails when a frame beyond those handed out by next() arrives within `within` s."""
        await asyncio.sleep(within)
        extra = self.received[self._next:]
        assert not extra, "unexpected frame: %r" % extra[0]

    async def expect_none(self, type_, within=1.0):
        """Fails when a message of `type_` beyond those handed out arrives within `within` s."""
        index = self._cursor.get(type_, 0)
        await asyncio.sleep(within)
        extra = self.of_type(type_)[index:]
        assert not extra, "unexpected message: %r" % extra[0]

    def start_heartbeat(self, interval=2.0):
        async def beat():
            while True:
                try:
                    await self.send(0, {})
                except websockets.exceptions.ConnectionClosed:
                    return
                await asyncio.sleep(interval)
        self._heartbeat = asyncio.ensure_future(beat())

    def stop_heartbeat(self):
        if self._heartbeat:
            self._heartbeat.cancel()
            self._heartbeat = None

    async def close(self):
        self.stop_heartbeat()
        await self.ws.close()
        with contextlib.suppress(asyncio.CancelledError):
            await self._reader


class UnreadFrontend:
    """A front end on a raw socket that sends envelopes, and a heartbeat every 2 s once asked,
    but never reads what comes back: the kernel offers the program a receive window of about
    `receive_buffer` bytes and then nothing. A thread of its own samples the program's send
    queue towards it (/proc/net/tcp) every 5 ms until the program lets it go:

        unread = UnreadFrontend(port)
        unread.send(1, {"pad": "p" * 16384})
        unread.wait_let_go(60)                 # the program's end has left "established"
        unread.most_queued                      # the largest send queue seen, in bytes
        unread.close()
    """

    def __init__(self, port, path="/signal", receive_buffer=4096):
        import threading
        from harness import wsraw
        self._wsraw = wsraw
        self.sock = wsraw.connect_with_receive_buffer(port, receive_buffer)
        self.sock.sendall(wsraw.handshake_request(path))
        status, _ = wsraw.read_response_head(self.sock)
        if status != 101:
            self.sock.close()
            raise AssertionError("handshake answered %d" % status)
        self.most_queued = 0
        self.let_go_at = None     # time.monotonic() when the program's end left "established"
        self.opened_at = time.monotonic()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._watch, daemon=True)]
        self._threads[0].start()

    def send(self, type_, data=None):
        """One request; False once the program has closed the connection."""
        frame = self._wsraw.frame(json.dumps({"type": type_, "code": 0, "message": "",
                                              "data": data, "timestamp": 0}).encode())
        try:
            with self._lock:
                self.sock.sendall(frame)
            return True
        except OSError:
            return False

    def start_heartbeat(self, interval=2.0):
        import threading

        def beat():
            while not self._stop.is_set() and self.send(0, {}):
                self._stop.wait(interval)
        thread = threading.Thread(target=beat, daemon=True)
        thread.start()
        self._threads.append(thread)

    def _watch(self):
        while not self._stop.is_set():
            try:
                found = self._wsraw.peer_send_queue(self.sock)
            except OSError:
                found = None
            if found is None or found[0] != self._wsraw.TCP_ESTABLISHED:
                self.let_go_at = time.monotonic()
                return
            self.most_queued = max(self.most_queued, found[1])
            time.sleep(0.005)

    def wait_let_go(self, timeout):
        """True when the program lets the connection go within `timeout` s."""
        self._threads[0].join(timeout)
        return self.let_go_at is not None

    def close(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(10)
        self.sock.close()
