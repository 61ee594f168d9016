"""The real program serves the web front end through the "HttpServerSystem" plug-in loaded from
its coreSystem folder: python3-websockets clients on two instances, with the real web front-end
controller answering over the real bus."""
import asyncio
import contextlib

import pytest
import websockets

from harness import wsraw
from harness.frontend import (ANY_PORTS, Frontend, await_endpoint, await_ports,
                              http_server_plugin)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 90))


@pytest.fixture
def program(installations):
    installation = installations(settings=ANY_PORTS,
                                 plugins={"coreSystem": [http_server_plugin()]})
    process = installation.start()
    ports = await_ports(installation)
    await_endpoint("ws://127.0.0.1:%d/signal" % ports["websocket1"])
    yield installation, process, ports
    process.terminate()
    process.wait()


def test_front_ends_on_two_instances_get_their_own_replies_and_every_push(program):
    installation, process, ports = program

    async def session():
        async with Frontend.connect("ws://127.0.0.1:%d/signal" % ports["websocket1"]) as a, \
                Frontend.connect("ws://127.0.0.1:%d/signal" % ports["websocket2"],
                                 subprotocol=None) as b:
            assert a.ws.subprotocol == "null" and b.ws.subprotocol is None
            a.start_heartbeat()
            await a.send(1, {"asked": "a"})
            reply = await a.expect(1)
            assert reply["code"] == 1 and reply["data"]["version"] == "1.3.4.741"
            assert reply["data"]["asked"] == "a"
            await b.expect_none(1, within=1.0)
            # The statistics push reaches both.
            await a.expect(202, timeout=10)
            await b.expect(202, timeout=10)
    run(session())
    assert process.running()
    texts = installation.log_texts()
    assert any("have new websocket connection,id:" in t for t in texts)
    assert any("[HttpServerSystem] Initialize" in t for t in texts)


HANDSHAKES = [
    # headers beside a good key, or the keys themselves; status; subprotocol answered
    ({"Sec-WebSocket-Protocol": "chat, superchat"}, None, 101, None),
    ({"Sec-WebSocket-Protocol": "foo"}, None, 101, None),
    ({"Sec-WebSocket-Protocol": "chat, null"}, None, 101, "null"),
    ({}, None, 101, None),
    ({}, ["c2l4dGVlbiBieXRlcyE="], 400, None),                      # 13 bytes
    ({}, ["dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZQ=="], 400, None),
]


@pytest.mark.parametrize("headers, keys, status, answer", HANDSHAKES)
def test_raw_handshake_gets_only_an_offered_subprotocol_and_a_bad_key_is_refused(
        program, headers, keys, status, answer):
    _, _, ports = program
    sock = wsraw.connect(ports["websocket3"])
    sock.sendall(wsraw.handshake_request("/signal", headers) if keys is None
                 else wsraw.handshake_request_with_keys("/signal", keys, headers))
    got_status, got = wsraw.read_response_head(sock)
    sock.close()
    assert (got_status, got.get("sec-websocket-protocol")) == (status, answer)


def test_a_client_offering_other_subprotocols_connects_without_one(program):
    _, _, ports = program

    async def session():
        async with websockets.connect("ws://127.0.0.1:%d/signal" % ports["websocket3"],
                                      subprotocols=["chat", "superchat"]) as ws:
            assert ws.subprotocol is None
    run(session())


def test_replies_of_one_connection_leave_in_the_order_of_its_requests(program):
    """Requests back to back: each reply carries its request's number back, whatever the pool's
    workers do meanwhile."""
    _, _, ports = program
    count = 500

    async def session():
        async with Frontend.connect("ws://127.0.0.1:%d/signal" % ports["websocket1"]) as fe:
            fe.start_heartbeat()
            for n in range(count):
                await fe.send(1, {"n": n})
            for _ in range(count):
                await fe.expect(1)
            return [e["data"]["n"] for e in fe.of_type(1)]
    got = run(session())
    late = sum(1 for a, b in zip(got, got[1:]) if b < a)
    assert got == list(range(count)), "%d replies out of order" % late


def test_stopping_the_program_closes_its_front_ends(program):
    installation, process, ports = program

    async def session():
        async with Frontend.connect("ws://127.0.0.1:%d/signal" % ports["websocket4"]) as fe:
            fe.start_heartbeat()
            await fe.send(0, {})
            await fe.expect(0)
            process.terminate()
            await asyncio.wait_for(fe.closed.wait(), 30)
    run(session())
    assert process.wait() == 0
    assert any("websocket4 have websocket connection closed,id:" in t
               for t in installation.log_texts())


def test_text_on_video_is_dispatched_and_its_replies_go_nowhere(installations):
    """"/video" carries no replies, yet what arrives there is handled as a request: heartbeats
    sent only there keep the program alive, and a stop sent there ends it."""
    installation = installations(settings=ANY_PORTS,
                                 plugins={"coreSystem": [http_server_plugin()]})
    process = installation.start()
    ports = await_ports(installation)
    await_endpoint("ws://127.0.0.1:%d/video" % ports["websocket2"])

    async def session():
        async with Frontend.connect("ws://127.0.0.1:%d/video" % ports["websocket2"]) as video, \
                Frontend.connect("ws://127.0.0.1:%d/signal" % ports["websocket1"]) as watcher:
            video.start_heartbeat()
            await video.send(1, {})
            # Past the checks at 5 and 10 s: without a heartbeat the first one ends the program.
            await asyncio.sleep(14)
            assert process.running()
            assert video.received == []
            assert not watcher.of_type(0) and not watcher.of_type(1)
            await video.send(110, {"state": 4})
            await asyncio.wait_for(video.closed.wait(), 15)
    run(session())
    assert process.wait(timeout=15) == 0
    texts = installation.log_texts()
    assert not [t for t in texts if "heartbeat time out" in t]
    assert any("****receive webfrontend json msg:" in t and '"type" : 1' in t for t in texts)
    # Every reply (a heartbeat's every 2 s, the version's) finds no "/signal" connection.
    assert sum("HandleSend _signalClients is null" in t for t in texts) >= 6


def raise_descriptor_limit(needed):
    """The program inherits this process's limit: both hold one descriptor per connection."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            pytest.skip("descriptor limit %d is below %d" % (hard, needed))
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def test_a_fresh_front_end_gets_in_past_a_full_table_of_silent_connections(installations):
    """200 connections that answer the server's pings but never send a message, on the instance
    (128 connections at most) that a heartbeating front end already uses; then a second front end
    comes while the first is still connected, as a reloaded page does, and the first leaves."""
    raise_descriptor_limit(1024)
    settings = {"httpserver": dict(ANY_PORTS["httpserver"], idle_timeout=10)}  # pings every 5 s
    installation = installations(settings=settings,
                                 plugins={"coreSystem": [http_server_plugin()]})
    process = installation.start()
    url = "ws://127.0.0.1:%d/signal" % await_ports(installation)["websocket1"]
    await_endpoint(url)

    async def session():
        async with contextlib.AsyncExitStack() as stack:
            first = await stack.enter_async_context(Frontend.connect(url))
            first.start_heartbeat()
            await first.expect(0)
            silent, turned_away = [], 0
            for _ in range(200):
                try:
                    silent.append(await stack.enter_async_context(
                        Frontend.connect(url, retry_for=0)))
                except Exception:  # closed before the handshake's answer
                    turned_away += 1
            fresh = await stack.enter_async_context(Frontend.connect(url, retry_for=5))
            await fresh.send(1, {})
            assert (await fresh.expect(1))["data"]["version"] == "1.3.4.741"
            fresh.start_heartbeat()
            # The heartbeating front end kept its place through it all: a reply still comes.
            await first.expect_new(0, timeout=10)
            assert not first.closed.is_set()
            await first.close()
            # Four heartbeat checks with only the fresh front end beating, while the silent
            # connections answer pings.
            await asyncio.sleep(20)
            assert process.running() and not fresh.closed.is_set()
            assert len(fresh.of_type(0)) >= 5
            held = sum(not fe.closed.is_set() for fe in silent)
            return turned_away, held
    turned_away, held = run(session())
    assert turned_away == 0
    # 128 places: the two front ends took two of them from the silent connections.
    assert held == 126, held
    assert process.running()
    assert any("to make room for a new one" in t for t in installation.log_texts())
