"""The "HttpServerSystem" plug-in, loaded by the real runtime into the test host and driven by
real clients over loopback: python3-websockets where a well-behaved client shows the behaviour,
a raw socket where only a misbehaving one can."""
import asyncio
import os
import re
import socket
import sys

import pytest
import websockets

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "app", "tests", "e2e",
                                "harness"))
import wsraw  # noqa: E402
from wshost import INSTANCES, Host  # noqa: E402


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


@pytest.fixture(scope="module")
def host():
    with Host() as h:
        yield h
        assert "FAULT" not in h.out()


async def echo(url, text, **kwargs):
    async with websockets.connect(url, **kwargs) as ws:
        await ws.send(text)
        return await ws.recv()


@pytest.mark.parametrize("headers, status, answer", [
    ({"sec-websocket-protocol": "foo"}, 101, "null"),
    ({"Sec-WebSocket-Protocol": "null"}, 101, "null"),
    ({"SEC-WEBSOCKET-PROTOCOL": "a, b"}, 101, "null"),
    ({}, 101, None),
])
def test_offered_subprotocol_is_answered_with_null(host, headers, status, answer):
    sock = wsraw.connect(host.ports["websocket1"])
    sock.sendall(wsraw.handshake_request("/echo", headers))
    got_status, got = wsraw.read_response_head(sock)
    sock.close()
    assert got_status == status
    assert got.get("sec-websocket-protocol") == answer


def test_clients_offering_null_or_nothing_connect_and_foo_is_refused_by_the_client(host):
    async def session():
        async with websockets.connect(host.url(), subprotocols=["null"]) as ws:
            assert ws.subprotocol == "null"
        async with websockets.connect(host.url()) as ws:
            assert ws.subprotocol is None
        with pytest.raises(websockets.exceptions.NegotiationError):
            async with websockets.connect(host.url(), subprotocols=["foo"]):
                pass
    run(session())


def test_a_response_header_that_could_split_the_response_is_left_out(host):
    sock = wsraw.connect(host.ports["websocket1"])
    sock.sendall(wsraw.handshake_request("/echo", {"X-Split": "1"}))
    status, headers = wsraw.read_response_head(sock)
    sock.close()
    assert status == 101
    assert headers.get("x-fine") == "c"
    assert "set-cookie" not in headers and "x-split" not in headers and "bad name" not in headers


@pytest.mark.parametrize("path, headers, upgrade, status", [
    ("/echo", {}, True, 101),
    ("/echo?x=1", {}, True, 101),
    ("/nowhere", {}, True, 404),
    ("/echo", {}, False, 400),
    ("/echo", {"X-Refuse": "1"}, True, 403),                    # the validate callback says no
    ("/echo", {"Origin": "http://127.0.0.1:8000"}, True, 101),  # a loopback page
    ("/echo", {"Origin": "http://localhost"}, True, 101),
    ("/echo", {"Origin": "http://evil.example"}, True, 403),
    ("/echo", {"Origin": "http://127.0.0.1.evil.example"}, True, 403),
    ("/echo", {"Origin": "null"}, True, 403),                   # sandboxed frames, file pages
])
def test_handshake_outcomes(host, path, headers, upgrade, status):
    sock = wsraw.connect(host.ports["websocket2"])
    sock.sendall(wsraw.handshake_request(path, headers, upgrade))
    assert wsraw.read_response_head(sock)[0] == status
    sock.close()


KEY = "dGhlIHNhbXBsZSBub25jZQ=="  # RFC 6455's sample: 16 bytes


@pytest.mark.parametrize("keys, status", [
    ([KEY], 101),
    (["  " + KEY + "\t"], 101),                       # surrounding blanks are not the key
    ([], 400),
    (["abc"], 400),
    (["dGhlIHNhbXBsZSBub25jZQ"], 400),                 # no padding
    (["dGhlIHNhbXBsZSBub25j"], 400),                   # 15 bytes
    (["dGhlIHNhbXBsZSBub25jZQ==AA"], 400),             # longer
    (["dGhlIHNhbXBsZSBub25jZQ!="], 400),               # not base64
    (["dGhlIHNhbXBsZSBub25j$Q=="], 400),
    ([KEY, KEY], 400),                                 # sent twice
    ([KEY, "x3JJHMbDL1EzLkh9GBhXDw=="], 400),
])
def test_handshake_key_must_be_one_base64_text_of_sixteen_bytes(host, keys, status):
    sock = wsraw.connect(host.ports["websocket2"])
    sock.sendall(wsraw.handshake_request_with_keys("/echo", keys))
    assert wsraw.read_response_head(sock)[0] == status
    sock.close()


def test_refused_origin_is_logged_with_the_setting_to_change(host):
    sock = wsraw.connect(host.ports["websocket3"])
    sock.sendall(wsraw.handshake_request("/echo", {"Origin": "https://other.example"}))
    assert wsraw.read_response_head(sock)[0] == 403
    sock.close()
    host.wait_out(r'websocket3 refused a WebSocket from origin "https://other.example"; '
                  r'allow it in the setting "httpserver.allowed_origins"', source=host.log)


def test_allow_list_setting_replaces_the_loopback_default():
    with Host({"allowed_origins": ["https://front.example"]}) as h:
        for origin, status in [("https://front.example", 101), ("http://127.0.0.1", 403),
                               (None, 101)]:
            sock = wsraw.connect(h.ports["websocket1"])
            sock.sendall(wsraw.handshake_request("/echo", {"Origin": origin} if origin else {}))
            assert wsraw.read_response_head(sock)[0] == status, origin
            sock.close()


def test_messages_are_echoed_and_callbacks_run_on_the_component_threads(host):
    async def session():
        async with websockets.connect(host.url("websocket4"), subprotocols=["null"],
                                      extra_headers={"X-Custom": "v1"}) as ws:
            for message in ["plain", "多字节文本", b"\x00\x41\x0a\xff", ""]:
                await ws.send(message)
                assert await ws.recv() == message
            await ws.send("headers")
            headers = await ws.recv()
            assert "X-Custom: v1" in headers
            assert "Sec-WebSocket-Protocol: null" in headers
    run(session())
    assert re.search(r"connect websocket4 \d+ HttpServer-io", host.out())


def test_close_comes_once_after_the_last_message(host):
    async def session():
        ws = await websockets.connect(host.url("websocket1"))
        for i in range(200):
            await ws.send("m%d" % i)
        for i in range(200):
            assert await ws.recv() == "m%d" % i
        await ws.close()
        # An abrupt end: the socket goes without a close frame.
        rough = await websockets.connect(host.url("websocket1"))
        await rough.send("one")
        await rough.recv()
        rough.transport.abort()
    run(session())
    host.wait_out(r"close websocket1 \d+ 200\n")
    host.wait_out(r"close websocket1 \d+ 1\n")
    ids = re.findall(r"connect \w+ (\d+)", host.out())
    assert len(ids) == len(set(ids))


def test_close_sends_what_was_sent_before_then_the_status_and_reason(host):
    """Messages that arrive after the close are not handed out; the close callback follows."""
    closes = re.compile(r"^close websocket2 \d+ 1$", re.M)
    before = len(closes.findall(host.out()))

    async def session():
        ws = await websockets.connect(host.url("websocket2"))
        await ws.send("close:1008:too many requests waiting")
        await ws.send("after")
        assert await ws.recv() == "closing"
        with pytest.raises(websockets.exceptions.ConnectionClosed):
            await ws.recv()
        return ws.close_code, ws.close_reason
    assert run(session()) == (1008, "too many requests waiting")
    # One message handed out: "after" was not.
    host.wait_out("x", source=lambda: "x" if len(closes.findall(host.out())) > before else "")


def test_broadcast_reaches_connections_on_every_instance(host):
    async def session():
        clients = [await websockets.connect(host.url(name)) for name in INSTANCES]
        # The connect callback follows the handshake's answer: an echo shows it has run.
        for c in clients:
            await c.send("ready?")
            assert await c.recv() == "ready?"
        await clients[0].send("broadcast:to all")
        got = [await asyncio.wait_for(c.recv(), 10) for c in clients]
        for c in clients:
            await c.close()
        return got
    assert run(session()) == ["to all"] * 4


LIMITS = {"max_message_size": 65536, "send_queue_limit": 262144, "idle_timeout": 3,
          "handshake_timeout": 2, "max_connections": 4}


@pytest.fixture(scope="module")
def limited():
    with Host(LIMITS) as h:
        yield h
        assert "FAULT" not in h.out()


def close_code(sock):
    sock.settimeout(15)
    while True:
        opcode, payload = wsraw.read_frame(sock)
        if opcode is None:
            return None
        if opcode == 0x8:
            return int.from_bytes(payload[:2], "big")


@pytest.mark.parametrize("frames, code", [
    ([wsraw.frame(b"x" * 65537)], 1009),                              # over the message cap
    ([wsraw.frame(b"x" * 40000, fin=False), wsraw.frame(b"x" * 40000, opcode=0)], 1009),
    ([wsraw.frame(b"\xc3\x28")], 1007),                               # not UTF-8
    ([wsraw.frame(b"x", mask=False)], 1002),                          # clients must mask
    ([wsraw.frame(b"x", opcode=0x3)], 1002),                          # reserved opcode
    ([wsraw.frame(b"x" * 200, opcode=0x9)], 1002),                    # control frame too long
    # RFC 6455 names 1007 for a close reason that is not UTF-8; Boost.Beast 1.74 answers 1002.
    ([wsraw.close_frame(1000, b"\xff\xfe")], 1002),
])
def test_malformed_frames_end_only_their_connection(limited, frames, code):
    bystander = wsraw.open_ws(limited.ports["websocket1"])
    sock = wsraw.open_ws(limited.ports["websocket1"])
    for f in frames:
        sock.sendall(f)
    assert close_code(sock) == code
    sock.close()
    bystander.sendall(wsraw.frame(b"still here"))
    assert wsraw.read_frame(bystander) == (0x1, b"still here")
    bystander.close()


def test_a_message_at_the_cap_gets_through(limited):
    sock = wsraw.open_ws(limited.ports["websocket1"])
    sock.sendall(wsraw.frame(b"y" * 65536, opcode=0x2))
    assert wsraw.read_frame(sock) == (0x2, b"y" * 65536)
    sock.close()


@pytest.mark.parametrize("what", ["silent socket", "unfinished request", "unfinished fragment"])
def test_peers_that_go_quiet_are_timed_out(limited, what):
    sock = wsraw.connect(limited.ports["websocket2"]) if what != "unfinished fragment" else \
        wsraw.open_ws(limited.ports["websocket2"])
    if what == "unfinished request":
        sock.sendall(wsraw.handshake_request()[:40])
    elif what == "unfinished fragment":
        sock.sendall(wsraw.frame(b"part", fin=False))
    # Time-outs of 2 and 3 s; the raw client answers no ping.
    assert wsraw.wait_closed(sock, timeout=20)
    sock.close()


def test_a_client_that_answers_pings_outlives_the_idle_timeout(limited):
    async def session():
        async with websockets.connect(limited.url("websocket2"), ping_interval=None) as ws:
            await asyncio.sleep(7)
            await ws.send("awake")
            return await ws.recv()
    assert run(session()) == "awake"


def test_a_client_that_never_reads_is_closed_and_others_are_served(limited):
    sock = wsraw.open_ws(limited.ports["websocket3"])
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.sendall(wsraw.frame(b"flood:400:65536"))  # 25 MiB towards a peer that reads nothing
    limited.wait_out(r"websocket3 closes connection \d+: its send queue is full", source=limited.log)
    assert run(echo(limited.url("websocket3"), "next")) == "next"
    sock.close()


@pytest.fixture(scope="module")
def crowded():
    with Host({"max_connections": 4}) as h:
        yield h
        assert "FAULT" not in h.out()


def open_held(port, kind):
    """A connection that has sent a message ("active") or has only answered the handshake."""
    sock = wsraw.open_ws(port)
    if kind == "active":
        sock.sendall(wsraw.frame(b"here"))
        assert wsraw.read_frame(sock) == (0x1, b"here")
    return sock


@pytest.mark.parametrize("instance, held, evicted", [
    ("websocket1", ["silent"] * 4, 0),
    ("websocket2", ["active", "silent", "active", "silent"], 1),
    ("websocket3", ["active"] * 4, None),   # every place held by a live peer: turned away
])
def test_a_full_instance_closes_its_longest_silent_connection_for_a_new_one(crowded, instance,
                                                                           held, evicted):
    port = crowded.ports[instance]
    socks = [open_held(port, kind) for kind in held]
    newcomer = wsraw.connect(port)
    newcomer.sendall(wsraw.handshake_request())
    status, _ = wsraw.read_response_head(newcomer)
    assert status == (0 if evicted is None else 101)  # 0: closed without an answer
    for i, sock in enumerate(socks):
        if i == evicted:
            assert wsraw.wait_closed(sock)
        else:
            sock.sendall(wsraw.frame(b"still"))
            assert wsraw.read_frame(sock) == (0x1, b"still"), i
    if evicted is not None:
        newcomer.sendall(wsraw.frame(b"in"))
        assert wsraw.read_frame(newcomer) == (0x1, b"in")
        crowded.wait_out(r"HttpServer %s closes connection \d+ \(no message for \d+ s\) to make "
                         r"room for a new one" % instance, source=crowded.log)
    else:
        crowded.wait_out(r"HttpServer %s turned a connection away" % instance, source=crowded.log)
    for sock in socks + [newcomer]:
        sock.close()


def test_stop_closes_every_open_connection():
    with Host() as h:
        socks = [wsraw.open_ws(h.ports[name]) for name in INSTANCES[:3]]
        h.wait_out(r"(connect .*\n){3}")
        assert h.stop() == 0
        out = h.out()
        assert len(re.findall(r"^close ", out, re.M)) == 3
        assert out.rstrip().endswith("exit")
        for sock in socks:
            assert wsraw.wait_closed(sock)
            sock.close()


def test_an_instance_whose_port_is_taken_is_left_out_and_the_others_listen():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        with Host({"websocket3": {"port": port}},
                  expect=("websocket1", "websocket2", "websocket4")) as h:
            h.wait_out(r"HttpServer websocket3 cannot listen on 127.0.0.1:%d" % port, source=h.log)
            assert "ready websocket3" not in h.out()
            assert run(echo(h.url("websocket4"), "ok")) == "ok"
