"""The front end's heartbeat ends the real program when it stops: no front end at all, a front end
that falls silent, and the stop of the live. The periods are the protocol's own (checks every 5 s,
11 s of silence), so these tests take their time."""
import asyncio
import socket
import threading
import time

import pytest

from harness.frontend import ANY_PORTS, Frontend, await_endpoint, await_ports, http_server_plugin

END_LINES = ["heartbeat time out.to exit workflow.", "not have update,only exit.",
             "exit!!!! TerminateProcess"]


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 120))


def start(installations):
    installation = installations(settings=ANY_PORTS, plugins={"coreSystem": [http_server_plugin()]})
    process = installation.start()
    ports = await_ports(installation)
    return installation, process, "ws://127.0.0.1:%d/signal" % ports["websocket1"]


def assert_in_order(texts, lines):
    at = [next(i for i, t in enumerate(texts) if line in t) for line in lines]
    assert at == sorted(at), at


def test_without_a_front_end_the_program_ends_at_the_first_check(installations):
    installation = installations()
    began = time.monotonic()
    process = installation.start()
    assert process.wait(timeout=40) == 0
    assert 3 <= time.monotonic() - began <= 20
    assert_in_order(installation.log_texts(), END_LINES)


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
            await fe.send(0, {})
            await fe.expect(0, timeout=30)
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


class SilentServer:
    """Takes connections on a loopback port and never answers: a server check against it waits
    for its whole transfer time-out."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.peers = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                peer, _ = self.sock.accept()
            except OSError:
                return
            self.peers.append(peer)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(10)
        for peer in self.peers:
            peer.close()


def test_a_slow_server_check_does_not_starve_the_heartbeat(installations):
    # One pool worker, and a check that waits 20 s on a server that never answers: the
    # heartbeats of that time must still be handled, or the program ends in normal use.
    silent = SilentServer()
    try:
        settings = dict(ANY_PORTS, threadpool={"maxsize": "1"},
                        server_check={"transfer_timeout": "20"})
        installation = installations(settings=settings,
                                     plugins={"coreSystem": [http_server_plugin()]})
        process = installation.start()
        url = "ws://127.0.0.1:%d/signal" % await_ports(installation)["websocket1"]
        await_endpoint(url)

        async def session():
            async with Frontend.connect(url) as fe:
                fe.start_heartbeat(interval=2)
                await fe.send(100, {"liveId": "slowcheck", "streamType": 0})
                await fe.expect(100)
                await fe.send(101, {"streamServersInfo": [{
                    "id": "silent", "ips": ["127.0.0.1"], "rtmpPort": 1935,
                    "httpPort": silent.port, "bandTestPort": 0}]})
                await fe.expect(200, timeout=40)
                during = len(fe.of_type(0))
                await asyncio.sleep(14)   # past the 11 s the heartbeat check allows
                return len(fe.of_type(0)) - during, process.running()
        answered, running = run(session())
        assert running, "the program ended while the check ran"
        assert answered >= 3, "heartbeats went unanswered while the check ran"
        assert not [t for t in installation.log_texts() if "heartbeat time out" in t]
    finally:
        silent.close()
