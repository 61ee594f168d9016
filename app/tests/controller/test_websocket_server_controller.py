"""The WebSocket controller between the real "HttpServerSystem" component and the real bus,
driven by real clients (python3-websockets, a raw socket, headless chromium) over loopback. In
place of the web front-end controller the host answers WS_RECV_MSG through the bus (see
websocket_controller_host.cpp)."""
import asyncio
import contextlib
import os
import re
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "component", "http_server", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e", "harness"))
import wsraw  # noqa: E402
from frontend import Frontend  # noqa: E402
from wshost import INSTANCES, Host  # noqa: E402


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 90))


@pytest.fixture(scope="module")
def host():
    # The raw-message lines are trace lines, which the test run mode writes and release does not.
    with Host(program="websocket_controller_host", settings={"send_queue_limit": 262144},
              runmode="test") as h:
        yield h


async def whoami(fe):
    await fe.send_raw("whoami")
    return int(await fe.next())


@pytest.mark.parametrize("path", ["/signal", "/video"])
@pytest.mark.parametrize("headers, answer", [
    ({"sec-websocket-protocol": "some-protocol"}, None),   # never one the client did not offer
    ({"Sec-WebSocket-Protocol": "chat, superchat"}, None),
    ({"Sec-WebSocket-Protocol": "null"}, "null"),
    ({"sec-websocket-protocol": "chat ,\tnull"}, "null"),
    ({"Sec-WebSocket-Protocol": "nullx, xnull"}, None),
    ({}, None),
])
def test_handshake_answers_null_only_when_the_client_offers_it(host, path, headers, answer):
    sock = wsraw.connect(host.ports["websocket2"])
    sock.sendall(wsraw.handshake_request(path, headers))
    status, got = wsraw.read_response_head(sock)
    sock.close()
    assert status == 101
    assert got.get("sec-websocket-protocol") == answer


def test_text_reaches_the_bus_with_its_connection_id_and_the_reply_comes_back(host):
    async def session():
        async with Frontend.connect(host.url("websocket3", "/signal")) as fe:
            cid = await whoami(fe)
            await fe.send_raw("hello")
            assert await fe.next() == "hello"
            return cid
    cid = run(session())
    host.wait_out(r"recv %d 5\n" % cid)
    host.wait_out(r"websocket3 have websocket connection closed,id:%d\b" % cid, source=host.log)
    log = host.log()
    assert "websocket3 have new websocket connection,id:%d" % cid in log
    assert "WS服务器[websocket3]收到前端发送数据,文本:hello" in log
    assert "前端发送数据,接收端ID:%d | 文本消息." % cid in log


def test_binary_frames_are_logged_as_bits_and_not_published(host):
    async def session():
        async with Frontend.connect(host.url("websocket1", "/signal")) as fe:
            cid = await whoami(fe)
            await fe.send_raw(b"\x41\x0a")
            await fe.send_raw(b"\xff" * 1000)
            await fe.send_raw("fence")
            assert await fe.next() == "fence"
            return cid
    cid = run(session())
    out, log = host.out(), host.log()
    assert re.findall(r"recv %d (\d+)" % cid, out) == ["6", "5"]  # whoami, fence
    assert "二进制:0100000100001010\n" in log
    # A long frame shows its head only.
    assert "二进制:" + "1" * 8 * 256 + "...(1000 bytes)" in log


def test_a_reply_reaches_only_its_connection_and_an_unknown_id_is_dropped(host):
    async def session():
        async with Frontend.connect(host.url("websocket1", "/signal")) as a, \
                Frontend.connect(host.url("websocket2", "/signal")) as b:
            a_id, b_id = await whoami(a), await whoami(b)
            await a.send_raw("for a")
            assert await a.next() == "for a"
            await a.send_raw("to:%d:for b" % b_id)
            assert await b.next() == "for b"
            warnings = host.log().count("HandleSend _signalClients is null")
            await a.send_raw("to:%d:nobody" % (a_id + b_id + 1000))
            await host_wait_log(host, "HandleSend _signalClients is null", warnings + 1)
            await a.expect_no_frame()
            await b.expect_no_frame(0)
    run(session())


async def host_wait_log(host, text, count, timeout=10):
    for _ in range(int(timeout / 0.05)):
        if host.log().count(text) >= count:
            return
        await asyncio.sleep(0.05)
    raise AssertionError("%r not logged %d times" % (text, count))


def test_broadcast_reaches_every_signal_connection_on_every_instance_and_no_video_one(host):
    async def session():
        async with contextlib.AsyncExitStack() as stack:
            signal = [await stack.enter_async_context(Frontend.connect(host.url(n, "/signal")))
                      for n in INSTANCES]
            videos = host.log().count("/videoHandleConnect")
            video = await stack.enter_async_context(
                Frontend.connect(host.url("websocket1", "/video")))
            # A connection enters its table just after the handshake's answer; a reply shows it
            # is there. "/video" answers nothing, so its own connect line shows it.
            for fe in signal:
                await whoami(fe)
            await host_wait_log(host, "/videoHandleConnect", videos + 1)
            await signal[2].send_raw("bcast:to everyone")
            assert [await fe.next() for fe in signal] == ["to everyone"] * 4
            await signal[0].send_raw("video:\x01\x02")
            assert await video.next() == b"\x01\x02"
            await video.expect_no_frame(0.5)
            for fe in signal:
                await fe.expect_no_frame(0)
    run(session())


def test_text_on_video_is_published_and_its_reply_is_dropped(host):
    async def session():
        async with Frontend.connect(host.url("websocket4", "/video")) as fe:
            warnings = host.log().count("HandleSend _signalClients is null")
            for _ in range(3):
                await fe.send_raw("whoami")
            await host_wait_log(host, "HandleSend _signalClients is null", warnings + 3)
            await fe.expect_no_frame()
    before = len(re.findall(r"^recv \d+ 6$", host.out(), re.M))
    run(session())
    assert len(re.findall(r"^recv \d+ 6$", host.out(), re.M)) == before + 3
    assert "/videoHandleConnect" in host.log()


def test_a_closed_connection_leaves_the_table(host):
    async def session():
        async with Frontend.connect(host.url("websocket1", "/signal")) as gone:
            gone_id = await whoami(gone)
        await host_wait_log(host, "have websocket connection closed,id:%d" % gone_id, 1)
        async with Frontend.connect(host.url("websocket1", "/signal")) as fe:
            warnings = host.log().count("HandleSend _signalClients is null")
            await fe.send_raw("to:%d:late" % gone_id)
            await host_wait_log(host, "HandleSend _signalClients is null", warnings + 1)
    run(session())


def test_a_peer_that_never_reads_does_not_hold_up_the_others(host):
    """Sends happen under the table's lock, and connects and closes need that lock: a send that
    waited for a stalled peer would stop every front end. The stalled one is closed instead."""
    stalled = wsraw.open_ws(host.ports["websocket2"], "/signal")

    async def session():
        async with Frontend.connect(host.url("websocket1", "/signal")) as fe:
            # Broadcast until the stalled peer's queue is full (past the kernel's buffers).
            for i in range(800):
                await fe.send_raw("bcast:" + "z" * 65536)
                assert len(await fe.next(30)) == 65536
                if i % 10 == 0 and "send queue is full" in host.log():
                    break
            # Connections still come and go, and replies still flow.
            async with Frontend.connect(host.url("websocket3", "/signal")) as other:
                await other.send_raw("still served")
                assert await other.next() == "still served"
    run(session())
    host.wait_out(r"websocket2 closes connection \d+: its send queue is full", source=host.log)
    assert wsraw.wait_closed(stalled)
    stalled.close()


def test_frames_past_a_connections_bound_are_answered_as_refused_in_their_turn(host, tmp_path):
    """A connection whose handler is held gets 1100 more requests: the first that fit (1024 frames
    with the held one) wait their turn and are handled once it goes on; the rest are not handled
    but answered under their type with code 0, each in its turn behind the ones before."""
    import json
    release = tmp_path / "release"
    sent, fit = 1100, 1023

    async def session():
        async with Frontend.connect(host.url("websocket1", "/signal")) as held:
            cid = await whoami(held)
            hold = "hold:%s" % release
            await held.send_raw(hold)
            host.wait_out(r"recv %d %d\n" % (cid, len(hold)))
            for n in range(sent):
                await held.send_raw(json.dumps({"type": 5, "code": 0, "message": "",
                                                "data": {"n": n}, "timestamp": 0}))
            await (await held.ws.ping())  # the host has read every frame before it
            await held.expect_no_frame(within=0.5)  # nothing is answered ahead of its turn
            release.touch()
            return [await held.next() for _ in range(1 + sent)]

    after = run(session())
    assert after.count("held") == 1
    answers = [frame for frame in after if frame != "held"]
    refused = [a for a in answers if a["message"] == "too many requests waiting"]
    taken = [a for a in answers if a["message"] != "too many requests waiting"]  # echoes
    assert [r["data"] for r in refused] == [{}] * (sent - fit)
    assert {(r["type"], r["code"]) for r in refused} == {(5, 0)}
    # The host's replies go out through the pool and may pass each other.
    assert sorted(t["data"]["n"] for t in taken) == list(range(fit))
    assert host.log().count("has too many requests waiting") == 1


def test_a_connection_whose_refusals_pile_up_past_their_bound_is_closed_with_1008(host, tmp_path):
    """Behind a held request, 1023 requests wait their turn and 1024 more are refused with their
    answers waiting behind them; one more can neither wait nor be answered in its turn, so the
    connection is closed with status 1008 and the reason instead of leaving it unanswered. The
    held request and those taken are still handled; the others on the host are served on."""
    import json
    release = tmp_path / "release"

    async def session():
        async with Frontend.connect(host.url("websocket2", "/signal")) as held, \
                Frontend.connect(host.url("websocket2", "/signal")) as other:
            cid = await whoami(held)
            hold = "hold:%s" % release
            await held.send_raw(hold)
            host.wait_out(r"recv %d %d\n" % (cid, len(hold)))
            for n in range(1023 + 1024):
                await held.send_raw(json.dumps({"type": 5, "code": 0, "message": "",
                                                "data": {"n": n}, "timestamp": 0}))
            await (await held.ws.ping())  # the host has read every frame before it
            assert not held.closed.is_set()
            await held.send_raw(json.dumps({"type": 5, "code": 0, "message": "", "data": {},
                                            "timestamp": 0}))
            await asyncio.wait_for(held.closed.wait(), 10)
            await other.send_raw("still served")
            assert await other.next() == "still served"
            release.touch()
            return cid, held.ws.close_code, held.ws.close_reason

    cid, code, reason = run(session())
    assert (code, reason) == (1008, "too many requests waiting")
    # The requests taken are handled all the same (their replies find the connection gone);
    # whoami, the held one and 1023 more.
    def handled():
        return len(re.findall(r"^recv %d " % cid, host.out(), re.M))
    host.wait_out(r"recv %d " % cid, source=lambda: "recv %d " % cid if handled() >= 1025 else "")
    time.sleep(0.5)
    assert handled() == 1025
    assert host.log().count("closes connection %d: too many refused requests waiting" % cid) == 1
