"""One front end that sends more than the program can take, against the real program: what it
gets back, and what the other front ends notice of it."""
import asyncio
import json
import statistics
import threading
import time

import pytest

from harness import wsraw
from harness.frontend import ANY_PORTS, Frontend, await_ports, start_linked

# A request just within the 1 MiB message limit, its bulk a long list of numbers: the costliest
# kind of text to parse.
LONG_FRAME = json.dumps({"type": 1, "code": 0, "message": "", "data": {}, "timestamp": 0,
                         "pad": [1234] * (1024 * 1024 // 6)})[:1024 * 1024 - 67] + "0]}"


class Flood:
    """Sends `frame` back to back on raw connections of its own, from threads of its own so that
    the front end measured beside it keeps its event loop, anew whenever the program closes the
    connection; what comes back is read and dropped."""

    def __init__(self, port, frame, connections):
        self.sent, self.opened = 0, 0
        self._stop = threading.Event()
        self._frame = wsraw.frame(frame.encode())  # one mask for every copy
        self._threads = [threading.Thread(target=self._run, args=(port,), daemon=True)
                         for _ in range(connections)]
        for thread in self._threads:
            thread.start()

    def _run(self, port):
        while not self._stop.is_set():
            sock = wsraw.open_ws(port, "/signal")
            self.opened += 1
            threading.Thread(target=self._drain, args=(sock,), daemon=True).start()
            try:
                while not self._stop.is_set():
                    sock.sendall(self._frame)
                    self.sent += 1
            except OSError:
                pass
            finally:
                sock.close()

    @staticmethod
    def _drain(sock):
        try:
            while sock.recv(1 << 16):
                pass
        except OSError:
            pass

    def close(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(30)


async def round_trips(fe, count, pause=0.01):
    """The time of each of `count` version requests, one after another, in ms."""
    times = []
    for n in range(count):
        began = time.perf_counter()
        await fe.send(1, {"n": n})
        while True:
            reply = await fe.expect(1, timeout=30)
            if reply["data"].get("n") == n:
                break
        times.append((time.perf_counter() - began) * 1000)
        await asyncio.sleep(pause)
    return times


def p95(values):
    return statistics.quantiles(values, n=20)[-1]


@pytest.mark.parametrize("threads, flooders", [(1, 1), (2, 2)],
                         ids=["one-io-thread", "default-io-threads"])
def test_a_flood_of_long_frames_leaves_another_front_ends_round_trips_alone(threads, flooders):
    """While connections send 1 MiB requests back to back, as many as the transport has I/O
    threads, another's version round trips take about what they take without them: receiving a
    long frame costs the transport's threads no parse of it."""
    owned = []
    try:
        settings = {"httpserver": dict(ANY_PORTS["httpserver"], threads=str(threads))}
        installation, process, url = start_linked({}, owned, settings)
        port = await_ports(installation)["websocket1"]

        async def session():
            async with Frontend.connect(url) as fe:
                fe.start_heartbeat()
                await round_trips(fe, 10)  # the first requests warm the pool
                quiet = await round_trips(fe, 100)
                flood = Flood(port, LONG_FRAME, flooders)
                try:
                    while flood.sent < 4 * flooders:
                        await asyncio.sleep(0.05)
                    busy = await round_trips(fe, 100)
                finally:
                    await asyncio.to_thread(flood.close)
                await fe.expect_new(0, timeout=10)
                return quiet, busy, flood

        # The goal is 20 ms; the bound leaves room for a loaded sanitizer pass. A transport that
        # parses the long frames misses it in every round; a burst of other work on a shared
        # machine misses it in one, so the best of three rounds is judged.
        for _ in range(3):
            quiet, busy, flood = asyncio.run(asyncio.wait_for(session(), 240))
            figures = (statistics.median(quiet), p95(quiet), statistics.median(busy), p95(busy))
            print("version round trips, ms: alone p50 %.1f p95 %.1f; beside the flood p50 %.1f "
                  "p95 %.1f (%d frames of 1 MiB sent on %d connections)"
                  % (figures + (flood.sent, flood.opened)))
            assert process.running()
            if figures[3] <= figures[1] + 60:
                break
        assert figures[3] <= figures[1] + 60, figures
    finally:
        for made in owned:
            made.close()

