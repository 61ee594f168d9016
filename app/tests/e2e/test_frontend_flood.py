"""A flood on one front end's connection while a request of it waits, against the real program
during a live: what the program holds for it stays bounded and nothing else is lost. It measures
the program's resident memory, which says nothing under the sanitizers' allocator."""
import asyncio
import json

from harness.frontend import Frontend


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


async def settled_resident_kib(pid, within_kib=1024, tries=30):
    """The resident memory once it has stopped growing: a live's first second takes its
    encoders' and publishers' buffers."""
    last = resident_kib(pid)
    for _ in range(tries):
        await asyncio.sleep(1.0)
        now = resident_kib(pid)
        if abs(now - last) < within_kib:
            return now
        last = now
    raise AssertionError("resident memory still changing: %d KiB" % last)


class HeldPage:
    """A liveness page that holds each request until released, then answers 503 (not alive)."""

    def __init__(self):
        import threading
        from harness.http_service import HttpService
        self.arrived, self.released = threading.Event(), threading.Event()

        def hold(request):
            self.arrived.set()
            self.released.wait(90)
            return 503, b""
        self.service = HttpService(hold)
        self.port = self.service.port

    def close(self):
        self.released.set()
        self.service.close()


def test_a_flood_while_a_start_waits_is_refused_and_nothing_else_is_lost():
    """One pool worker during a live, a server check held by a liveness page that does not answer
    yet, and a start sent meanwhile; then the same connection sends 200 requests of 512 KiB.
    What waits for that connection stays within its bound: the program's memory grows by far
    less than the flood, each refused request is answered so, and afterwards the start, the
    requests taken, the live, the heartbeat and another front end all go on."""
    from harness.live_session import LIVE_ID, DrivenLive
    from harness.nginx import wait_until

    settings = {"threadpool": {"maxsize": "1"}, "server_check": {"transfer_timeout": "60"}}
    pad = "p" * (512 * 1024)
    count = 200
    with DrivenLive(settings) as live:
        page = live.own(HeldPage())
        nginx = live.nginx
        held_list = [nginx.server_info("main"),
                     {"id": "held", "ips": ["127.0.0.1"], "rtmpPort": nginx.rtmp_port,
                      "httpPort": page.port, "bandTestPort": 0}]

        async def session():
            async with Frontend.connect(live.url) as fe, Frontend.connect(live.url) as other:
                check = await live.open(fe, 0, [nginx.server_info("main")])
                assert check["code"] == 1, check
                assert (await live.switch(fe, 2))[0] == 1
                await asyncio.to_thread(wait_until, lambda: LIVE_ID in nginx.publishers(), 20)
                await settled_resident_kib(live.process.pid)
                await fe.send(101, {"streamServersInfo": held_list})
                await fe.expect(200)
                assert await asyncio.to_thread(page.arrived.wait, 30), "the check never came"
                await fe.send(110, {"state": 2})  # follows the check
                before = resident_kib(live.process.pid)
                flood = {"type": 1, "code": 0, "message": "", "data": {}, "timestamp": 0,
                         "pad": pad}
                for i in range(count):
                    flood["data"] = {"n": i}
                    await fe.send_raw(json.dumps(flood))
                await (await fe.ws.ping())  # the program has read every frame before it
                grown = resident_kib(live.process.pid) - before
                page.released.set()
                assert (await fe.expect(110, timeout=90))["code"] == 1
                answers = [await fe.expect(1, timeout=60) for _ in range(count)]
                await other.send(1, {})
                assert (await other.expect(1))["data"]["version"] == "1.3.4.741"
                await fe.expect_new(0, timeout=10)  # the heartbeat is answered still
                return grown, answers

        grown, answers = asyncio.run(asyncio.wait_for(session(), 300))
        taken = [a for a in answers if a["code"] == 1]
        refused = [a for a in answers if a["code"] == 0]
        print("resident memory grew by %d KiB during the flood; %d requests taken, %d refused"
              % (grown, len(taken), len(refused)))
        assert grown < 16 * 1024, grown
        # How many are taken depends on how long the start holds the worker; every one is
        # answered either way.
        assert taken and len(taken) + len(refused) == count
        # The requests taken are answered in the order sent, the others as refused. Once frames
        # are handled the bound has room again, so a later request may be taken after an
        # earlier one was refused.
        numbers = [a["data"]["n"] for a in taken]
        assert numbers == sorted(set(numbers)), numbers
        assert all(a["data"]["version"] == "1.3.4.741" for a in taken)
        assert all(a["message"] == "too many requests waiting" and a["data"] == {}
                   for a in refused)
        assert wait_until(lambda: LIVE_ID in nginx.publishers(), 20), "the live did not go on"
        assert live.process.running()
        # One line each time the connection reaches its bound anew, not one per refused request.
        warned = sum("has too many requests waiting" in t for t in live.installation.log_texts())
        assert bool(warned) == bool(refused) and warned <= max(1, len(refused) // 4), warned
