"""Front ends that stop reading, against the real program: what the program holds for each stays
within 1.25 MiB (its own send queue and the kernel's together), one that takes nothing is let go
even while it heartbeats, one that reads slowly is kept, and the live and the other front ends go
on meanwhile."""
import asyncio
import json
import re
import threading
import time

from harness import wsraw
from harness.frontend import ANY_PORTS, Frontend, UnreadFrontend, await_ports, start_linked

MIB = 1 << 20
# What one connection may hold: the program's send queue (httpserver.send_queue_limit, 1 MiB)
# and the kernel's send buffer of its socket.
HELD_BOUND = MIB + MIB // 4
QUEUE_FULL = re.compile(r"closes connection \d+: its send queue is full \((\d+) bytes waiting\)")
TOOK_NOTHING = "has taken nothing of what was sent to it for"


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


class Arrivals:
    """When each push 202 and heartbeat reply reaches the front end `fe`, from now on."""

    def __init__(self, fe):
        self.fe = fe
        self.at = {0: [], 202: []}
        self._tasks = [asyncio.ensure_future(self._follow(t)) for t in self.at]

    async def _follow(self, type_):
        while True:
            try:
                await self.fe.expect_new(type_, timeout=None)
            except ConnectionError:
                return
            self.at[type_].append(time.monotonic())

    def stop(self):
        for task in self._tasks:
            task.cancel()


def test_front_ends_that_read_nothing_are_bounded_and_let_go_while_the_live_goes_on():
    """During a live, beside a front end that reads: one that reads nothing while 400 replies of
    16 KiB come for it, and one that reads nothing and heartbeats every 2 s (the program's 202
    pushes and heartbeat replies, some 420 bytes a second, are all that comes for it). The first
    holds at most 1.25 MiB before it is let go; the second is let go within 5 minutes with the
    bound as shipped. Meanwhile the reading front end gets every push and heartbeat reply and the
    live keeps streaming to nginx."""
    from harness.live_session import LIVE_ID, DrivenLive
    from harness.nginx import coded_pictures, wait_until

    with DrivenLive() as live:
        nginx = live.nginx
        port = int(live.url.split(":")[2].split("/")[0])

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, [nginx.server_info("main")])
                assert check["code"] == 1, check
                assert (await live.switch(fe, 2))[0] == 1
                await asyncio.to_thread(wait_until, lambda: LIVE_ID in nginx.publishers(), 20)
                await asyncio.to_thread(
                    wait_until, lambda: any(coded_pictures(p) for p in nginx.recordings(LIVE_ID)),
                    20)
                recording = nginx.recordings(LIVE_ID)[-1]
                arrivals = Arrivals(fe)
                began, pictures_before = time.monotonic(), coded_pictures(recording)
                beating = live.own(UnreadFrontend(port))
                beating.start_heartbeat()
                flooded = live.own(UnreadFrontend(port))
                pad = "p" * 16384
                for n in range(400):
                    if not flooded.send(1, {"n": n, "pad": pad}):
                        break
                flood_let_go = await asyncio.to_thread(flooded.wait_let_go, 60)
                beat_let_go = await asyncio.to_thread(beating.wait_let_go, 300)
                ended = time.monotonic()
                pictures = coded_pictures(recording) - pictures_before
                await fe.expect_new(202, timeout=5)
                await fe.expect_new(0, timeout=5)
                arrivals.stop()
                return (flood_let_go, flooded.most_queued, beat_let_go, beating,
                        ended - began, pictures, arrivals.at)

        (flood_let_go, flood_queued, beat_let_go, beating, seconds, pictures,
         at) = asyncio.run(asyncio.wait_for(session(), 420))
        texts = live.installation.log_texts()
        queues = [int(m.group(1)) for t in texts for m in [QUEUE_FULL.search(t)] if m]
        print("reading nothing under 400 replies of 16 KiB: kernel send queue up to %d bytes, "
              "program's queue %s bytes when let go" % (flood_queued, queues))
        if beat_let_go:
            print("heartbeating and reading nothing: let go after %.1f s, kernel send queue up to "
                  "%d bytes" % (beating.let_go_at - beating.opened_at, beating.most_queued))
        print("meanwhile (%.1f s): %d pictures at nginx, longest gap between pushes 202 %.2f s, "
              "between heartbeat replies %.2f s"
              % (seconds, pictures, max(gaps(at[202])), max(gaps(at[0]))))
        assert flood_let_go, "the front end that reads nothing was never let go"
        assert len(queues) == 1, queues
        assert flood_queued + queues[0] <= HELD_BOUND, (flood_queued, queues)
        assert beat_let_go, "the heartbeating front end that reads nothing was never let go"
        assert beating.most_queued <= HELD_BOUND - MIB, beating.most_queued
        assert sum(TOOK_NOTHING in t for t in texts) == 1
        # The reading front end and the live noticed nothing.
        assert max(gaps(at[202])) < 2.5 and max(gaps(at[0])) < 4.5, (at[202], at[0])
        assert pictures >= 15 * seconds, (pictures, seconds)
        assert LIVE_ID in nginx.publishers() and live.process.running()


def test_a_front_end_that_heartbeats_alone_and_reads_nothing_no_longer_keeps_the_program():
    """The only front end heartbeats every 2 s and reads nothing: once its socket has taken
    nothing for the bound (5 s here), it is let go, its heartbeats stop counting, and the program
    ends by the heartbeat rule."""
    owned = []
    try:
        settings = {"httpserver": dict(ANY_PORTS["httpserver"], send_timeout="5")}
        installation, process, url = start_linked({}, owned, settings)
        unread = UnreadFrontend(await_ports(installation)["websocket1"])
        owned.append(unread)
        unread.start_heartbeat()
        let_go = unread.wait_let_go(120)
        if let_go:
            print("let go after %.1f s, kernel send queue up to %d bytes"
                  % (unread.let_go_at - unread.opened_at, unread.most_queued))
        assert let_go, "the heartbeating front end that reads nothing was never let go"
        assert process.wait(timeout=30) == 0
        texts = installation.log_texts()
        assert sum(TOOK_NOTHING in t for t in texts) == 1
        assert "heartbeat time out.to exit workflow." in texts
    finally:
        for made in reversed(owned):
            made.close()


class SlowReader:
    """A raw front end with a small receive buffer that heartbeats and reads in bursts: up to
    `burst` bytes, then nothing for `pause` s, again and again; the frames it read, parsed."""

    def __init__(self, port, pause, burst=128 * 1024, receive_buffer=65536):
        self.sock = wsraw.connect_with_receive_buffer(port, receive_buffer)
        self.sock.sendall(wsraw.handshake_request("/signal"))
        head = b""
        while b"\r\n\r\n" not in head:  # what follows the head is the first frames
            chunk = self.sock.recv(4096)
            assert chunk, "closed during the handshake"
            head += chunk
        head, _, self.data = head.partition(b"\r\n\r\n")
        assert head.split()[1] == b"101", head
        self.pause, self.burst = pause, burst
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.closed = False
        self.threads = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._beat, daemon=True)]
        for thread in self.threads:
            thread.start()

    def send(self, type_, data):
        frame = wsraw.frame(json.dumps({"type": type_, "code": 0, "message": "", "data": data,
                                        "timestamp": 0}).encode())
        with self.lock:
            self.sock.sendall(frame)

    def _beat(self):
        while not self.stop.is_set():
            try:
                self.send(0, {})
            except OSError:
                return
            self.stop.wait(2.0)

    def _read(self):
        self.sock.setblocking(False)
        while not self.stop.is_set():
            try:
                taken = 0
                while taken < self.burst:
                    chunk = self.sock.recv(self.burst - taken)
                    if not chunk:
                        self.closed = True
                        return
                    self.data += chunk
                    taken += len(chunk)
            except BlockingIOError:
                pass
            except OSError:
                self.closed = True
                return
            self.stop.wait(self.pause)

    def envelopes(self):
        """The text messages read so far, their fragments joined (an unfinished last one left
        out)."""
        found, at, message = [], 0, None
        data = self.data
        while len(data) - at >= 2:
            opcode, fin = data[at] & 0x0F, data[at] & 0x80
            n, head = data[at + 1] & 0x7F, 2
            if n == 126:
                n, head = int.from_bytes(data[at + 2:at + 4], "big"), 4
            elif n == 127:
                n, head = int.from_bytes(data[at + 2:at + 10], "big"), 10
            if len(data) - at < head + n:
                break
            payload = data[at + head:at + head + n]
            at += head + n
            if opcode == 0x1:
                message = payload
            elif opcode == 0x0 and message is not None:
                message += payload
            else:
                continue  # control frames
            if fin:
                found.append(json.loads(message))
                message = None
        return found

    def close(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(10)
        self.sock.close()


def test_a_front_end_that_reads_slowly_is_kept():
    """A front end that reads 128 KiB, then nothing for 2 s, again and again, while 600 KiB of
    replies wait for it: the program's data waits for it far longer than the bound (3 s here),
    but its socket never takes nothing for that long, so every reply arrives and it is kept."""
    owned = []
    try:
        settings = {"httpserver": dict(ANY_PORTS["httpserver"], send_timeout="3")}
        installation, process, url = start_linked({}, owned, settings)
        reader = SlowReader(await_ports(installation)["websocket1"], pause=2.0)
        owned.append(reader)
        began = time.monotonic()
        pad = "p" * (200 * 1024)
        for n in range(3):
            reader.send(1, {"n": n, "pad": pad})
        deadline = began + 90
        while time.monotonic() < deadline and not reader.closed:
            if [e["data"]["n"] for e in reader.envelopes() if e["type"] == 1] == [0, 1, 2]:
                break
            time.sleep(0.1)
        took = time.monotonic() - began
        got = [e for e in reader.envelopes() if e["type"] == 1]
        print("600 KiB of replies read in bursts 2 s apart: %.1f s, %d replies, closed: %s"
              % (took, len(got), reader.closed))
        assert not reader.closed
        assert [e["data"]["n"] for e in got] == [0, 1, 2]
        assert all(e["data"]["pad"] == pad for e in got)
        assert took > 2 * 3, took  # the data waited longer than the bound
        time.sleep(4)  # two more bursts: still kept
        assert not reader.closed and process.running()
        assert not any(TOOK_NOTHING in t for t in installation.log_texts())
    finally:
        for made in reversed(owned):
            made.close()
