"""The front end's heartbeat ends the real program when it stops: no front end at all, a front end
that falls silent, and the stop of the live. The periods are the protocol's own (checks every 5 s,
11 s of silence), so these tests take their time."""
import asyncio
import time

import pytest

from harness.corvane import HEARTBEAT_EXIT_LINES as END_LINES, assert_in_order
from harness.frontend import ANY_PORTS, Frontend, await_endpoint, await_ports, http_server_plugin


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 120))


def start(installations):
    installation = installations(settings=ANY_PORTS, plugins={"coreSystem": [http_server_plugin()]})
    process = installation.start()
    ports = await_ports(installation)
    return installation, process, "ws://127.0.0.1:%d/signal" % ports["websocket1"]


def test_without_a_front_end_the_program_ends_at_the_first_check(installations):
    installation = installations()
    process = installation.start()
    assert process.wait(timeout=40) == 0
    assert_in_order(installation.log_texts(), END_LINES)
    # Timed by the program's own clock from its first line, so a slow start-up of this machine
    # does not count: the checks run every 5 s once the controllers start; only the first may end it.
    lines = installation.log_lines()
    timed_out = next(line for line in lines if END_LINES[0] in line.text)
    after = timed_out.when - lines[0].when
    assert 4 <= after <= 9, after


def test_a_front_end_that_falls_silent_ends_the_program_eleven_to_sixteen_seconds_later(installations):
    installation, process, url = start(installations)
    await_endpoint(url)

    async def session():
        async with Frontend.connect(url) as fe:
            fe.start_heartbeat(interval=2.5)
            await asyncio.sleep(14)          # longer than any gap the check allows
            assert process.running()
            fe.stop_heartbeat()
            last = time.monotonic()
            answered = fe.expect_new(0, timeout=30)  # not a reply from before
            await fe.send(0, {})
            await answered
            while process.running():
                await asyncio.sleep(0.1)
            return time.monotonic() - last
    silent = run(session())
    assert process.wait() == 0
    assert 10.5 <= silent <= 17.5, silent
    assert_in_order(installation.log_texts(), END_LINES)


def test_stopping_the_live_ends_the_program_at_once(installations):
    installation, process, url = start(installations)
    await_endpoint(url)

    async def session():
        async with Frontend.connect(url) as fe:
            fe.start_heartbeat()
            await fe.send(0, {})
            await fe.expect(0)
            began = time.monotonic()
            await fe.send(110, {"state": 4})
            await asyncio.wait_for(fe.closed.wait(), 10)
            return time.monotonic() - began
    assert run(session()) < 5
    assert process.wait(timeout=10) == 0
    texts = installation.log_texts()
    assert_in_order(texts, END_LINES[1:])
    assert not [t for t in texts if "heartbeat time out" in t]


def test_a_slow_server_check_does_not_starve_the_heartbeat(installations):
    """One pool worker, and a server list whose server accepts and never answers for 20 s: the
    heartbeats must still be handled meanwhile."""
    import socket
    import threading

    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    held = []
    stop = threading.Event()

    def accept():
        silent.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(silent.accept()[0])
            except OSError:
                pass
    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    settings = dict(ANY_PORTS)
    settings.update({"threadpool": {"maxsize": "1"}, "server_check": {"transfer_timeout": "20"}})
    installation = installations(settings=settings, plugins={"coreSystem": [http_server_plugin()]})
    process = installation.start()
    ports = await_ports(installation)
    url = "ws://127.0.0.1:%d/signal" % ports["websocket1"]
    await_endpoint(url)

    async def session():
        async with Frontend.connect(url) as fe:
            fe.start_heartbeat(interval=2.0)
            await fe.send(100, {"liveId": "starve", "streamType": 0})
            await fe.expect(100)
            server = {"id": "s", "ips": ["127.0.0.1"], "rtmpPort": 1935,
                      "httpPort": silent.getsockname()[1], "bandTestPort": 0}
            await fe.send(101, {"streamServersInfo": [server]})
            await fe.expect(200)
            await asyncio.sleep(16)
            assert process.running()
            beats = len(fe.of_type(0))
            assert beats >= 6, beats
    try:
        run(session())
    finally:
        stop.set()
        thread.join()
        for connection in held:
            connection.close()
        silent.close()
    process.terminate()
    assert process.wait() == 0


async def beat(fe, data, interval=2.0):
    """Heartbeats carrying `data`, every `interval` s, until cancelled or closed."""
    while not fe.closed.is_set():
        await fe.send(0, data)
        await asyncio.sleep(interval)


@pytest.mark.parametrize("pool, padding", [("1", 0), ("1", 600000), (None, 0)],
                         ids=["one-worker-pool", "one-worker-pool-long-heartbeats", "default-pool"])
def test_heartbeats_count_while_a_start_holds_every_pool_worker(pool, padding):
    """A live to nginx, then a server list of nginx and 25 liveness pages that accept and never
    answer (each check waits out its transfer time-out), and a start while that check runs: the
    start waits for the check on a pool worker, the only one with a one-worker pool. The
    heartbeats sent meanwhile, short or long, must keep the program alive until the check and the
    start are answered, and after."""
    from harness.live_session import DrivenLive, rtmp_server
    from harness.tcp_gate import TcpGate

    settings = {"threadpool": {"maxsize": pool}} if pool else None
    with DrivenLive(settings) as live:
        hole = live.own(TcpGate("hold"))
        nginx = live.nginx
        healthy = rtmp_server("healthy", nginx.rtmp_port, nginx.http_port)
        pages = [rtmp_server("page%d" % i, nginx.rtmp_port, hole.port) for i in range(25)]

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, [healthy])
                assert check["code"] == 1, check
                fe.stop_heartbeat()
                beating = asyncio.ensure_future(beat(fe, {"pad": "x" * padding}))
                assert (await live.switch(fe, 2))[0] == 1
                await fe.send(101, {"streamServersInfo": [healthy] + pages})
                await fe.expect(200)
                await asyncio.sleep(1.5)
                await fe.send(110, {"state": 2})
                # The check takes 25 s and more, past two heartbeat checks of 11 s each.
                second = await fe.expect(101, timeout=120)
                started = await fe.expect(110, timeout=60)
                await fe.expect_new(0, timeout=10)
                await asyncio.sleep(6)  # one more heartbeat check after the start's answer
                assert live.process.running()
                beating.cancel()
                return second, started
        second, started = asyncio.run(asyncio.wait_for(session(), 300))
        assert second["code"] == 1 and [s["serverId"] for s in second["data"]] == ["healthy"]
        assert started["code"] == 1, started
        assert hole.accepted_count() >= 25
        assert not [t for t in live.installation.log_texts() if "heartbeat time out" in t]
