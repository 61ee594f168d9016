"""Server lists and the starts that use them, with the real program and real peers (nginx-rtmp,
the harness's RTP receiver, silent and misbehaving ports): a server that stalls holds no other
back at the start; a start during a long check is answered at once and the live goes on, also
with a one-worker pool; every list sent just before a start (two lists and a start in one burst) gets
its check and its push, in order, and the live goes to the list sent last; the statistics push tells which servers carry the live."""
import asyncio
import time

import pytest

from harness.frontend import Frontend
from harness.live_session import (LIVE_ID, DrivenLive, ErrorTimes, first_picture, rtmp_server,
                                  rtp_server)
from harness.nginx import Nginx, coded_pictures, until
from harness.rtp_receiver import RtpReceiver
from harness.tcp_gate import TcpGate

PICTURES = 10     # a recording or a receiver with this many pictures carries the live
FIRST_PICTURE = 2.5  # s from the start request to the first picture with a stalling server beside
SILENT_PAGES = 25  # liveness pages that accept and never answer: a check of some 25 s
BURSTS = 30


def new_piece(server, before=()):
    """A recording of the live not in `before` that holds pictures; None without one."""
    return next((p for p in server.recordings(LIVE_ID)
                 if p not in before and coded_pictures(p) >= PICTURES), None)


def went_on(server, had):
    """The live goes on after `had` ({recording: coded pictures} then): a new recording with
    pictures, or one of those grown by as many (a start on the same server keeps its session)."""
    piece = new_piece(server, set(had))
    if piece:
        return piece
    return next((p for p, n in had.items() if coded_pictures(p) >= n + PICTURES), None)


def pictures(receiver):
    return len(receiver.stats()["video_ms"])


@pytest.mark.parametrize("stall", ["noise", "hold"], ids=["random handshake", "accept and silence"])
def test_a_stalling_server_holds_no_other_back(stall):
    with DrivenLive() as live:
        server = live.nginx
        gate = live.own(TcpGate(stall))

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, [server.server_info("n"),
                                                rtmp_server("stall", gate.port, server.http_port)])
                assert check["code"] == 1 and len(check["data"]) == 2, check
                before = set(server.recordings(LIVE_ID))
                answered = fe.expect_new(110, timeout=60)
                await fe.send(110, {"state": 2})
                first = await asyncio.to_thread(first_picture, server, before, 30)
                reply = await answered
                await live.switch(fe, 3)
                return first, reply

        first, reply = asyncio.run(asyncio.wait_for(session(), 180))
        print("nginx's first picture %s s after the start request, a %s server beside it" % (
            first and round(first, 2), stall))
        assert reply["code"] == 1, reply
        assert first is not None, "no picture reached nginx"
        assert first <= FIRST_PICTURE, (
            "nginx's first picture came %.2f s after the start: the start waited for the "
            "stalling server" % first)


@pytest.mark.parametrize("pool", [1, None], ids=["one-worker pool", "default pool"])
def test_a_start_during_a_long_check_is_answered_and_the_live_goes_on(pool):
    """A live to nginx, then a list of nginx and liveness pages that accept and never answer,
    and a start 1.5 s later: the start is answered while the check still runs (no worker waits
    for it), the program stays up, and the live goes on, on nginx, after the check."""
    settings = {"threadpool": {"maxsize": str(pool)}} if pool else None
    with DrivenLive(settings) as live:
        server = live.nginx
        pages = [live.own(TcpGate("hold")) for _ in range(SILENT_PAGES)]

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, [server.server_info("n")])
                assert check["code"] == 1, check
                assert (await live.switch(fe, 2))[0] == 1
                assert await until(lambda: new_piece(server)), "no pictures before the new list"
                listed = fe.expect_new(101, timeout=120)
                await fe.send(101, {"streamServersInfo": [server.server_info("n")] + [
                    rtmp_server("p%d" % i, server.rtmp_port, page.port) for i, page in enumerate(pages)]})
                await fe.expect(200)
                await asyncio.sleep(1.5)
                sent = time.monotonic()
                answered = fe.expect_new(110, timeout=120)
                await fe.send(110, {"state": 2})
                reply = await answered
                replied = time.monotonic()
                push = await listed
                checked = time.monotonic()
                had = {p: coded_pictures(p) for p in server.recordings(LIVE_ID)}
                piece = await until(lambda: went_on(server, had), 30)
                running = live.process.running()
                await live.switch(fe, 3)
                return reply, replied - sent, push, checked - sent, piece, running

        reply, answer, push, check, piece, running = asyncio.run(asyncio.wait_for(session(), 300))
        print("the start answered %.1f s after it was sent, the check %.1f s; pictures after it: %s" % (
            answer, check, piece and coded_pictures(piece)))
        assert running, "the program ended during the check"
        assert reply["code"] == 1, reply
        assert answer < check, (
            "the start was answered %.1f s after it was sent, with the check (%.1f s): it waited "
            "for the check" % (answer, check))
        assert push["code"] == 1 and [e["serverId"] for e in push["data"]] == ["n"], push
        assert piece, "the live did not go on after the check"


async def burst(fe, lists):
    """New lists and at once a start, from stopped, in one burst: (the serverIds of each list's
    push, in order, [] for a failed check; the start's reply code)."""
    had = len(fe.of_type(101))
    answered = fe.expect_new(110, timeout=90)
    for servers in lists:
        await fe.send(101, {"streamServersInfo": servers})
    await fe.send(110, {"state": 2})
    code = (await answered)["code"]
    await until(lambda: len(fe.of_type(101)) >= had + len(lists), 30)
    pushes = fe.of_type(101)[had:]
    return [[e["serverId"] for e in p["data"]] if p["code"] == 1 else [] for p in pushes], code


def assert_every_burst_answered(misses, what):
    print("bursts with a list's push missing or the live elsewhere: %d of %d %r" % (
        len(misses), BURSTS, misses))
    assert not misses, "(burst, the push's servers, the start's code, %s): %r" % (what, misses)


def test_every_rtmp_list_sent_before_a_start_is_checked_and_used():
    with DrivenLive() as live:
        servers = [live.nginx, live.own(Nginx().start())]

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, [servers[1].server_info("b")])
                assert check["code"] == 1, check
                misses = []
                for i in range(BURSTS):
                    target, other = servers[i % 2], servers[1 - i % 2]
                    name, other_name = "ab"[i % 2], "ab"[1 - i % 2]
                    # Bursts come faster than one a second: a session on a server begun in
                    # the second of its last one would write over that one's recording.
                    for s in servers:
                        await asyncio.to_thread(s.await_own_recording, LIVE_ID)
                    before = [set(s.recordings(LIVE_ID)) for s in servers]
                    ids, code = await burst(fe, [[other.server_info(other_name)],
                                                 [target.server_info(name)]])
                    piece = await until(lambda: new_piece(target, before[i % 2]), 15)
                    await live.switch(fe, 3)
                    strays = set(other.recordings(LIVE_ID)) - before[1 - i % 2]
                    if ids != [[other_name], [name]] or code != 1 or not piece or strays:
                        misses.append((i, ids, code, bool(piece), len(strays)))
                return misses

        assert_every_burst_answered(asyncio.run(asyncio.wait_for(session(), 600)),
                                    "a piece on the listed server, pieces on the other")


def test_every_rtp_list_sent_before_a_start_is_checked_and_used():
    with DrivenLive() as live:
        receivers = [live.own(RtpReceiver()), live.own(RtpReceiver())]

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 1, [rtp_server("b", receivers[1])])
                assert check["code"] == 1, check
                misses = []
                for i in range(BURSTS):
                    target, name = receivers[i % 2], "ab"[i % 2]
                    other, other_name = receivers[1 - i % 2], "ab"[1 - i % 2]
                    had = pictures(target)
                    ids, code = await burst(fe, [[rtp_server(other_name, other)],
                                                 [rtp_server(name, target)]])
                    got = await until(lambda: pictures(target) >= had + PICTURES, 15)
                    await live.switch(fe, 3)
                    if ids != [[other_name], [name]] or code != 1 or not got:
                        misses.append((i, ids, code, pictures(target) - had))
                return misses

        assert_every_burst_answered(asyncio.run(asyncio.wait_for(session(), 600)),
                                    "new pictures at the listed receiver")


def carriers(servers):
    return {s["serverId"]: s["connected"] for s in servers or []}


async def servers_until(fe, predicate, timeout=15):
    """The `servers` of the first push 202 not yet taken that satisfies `predicate`; None when
    none comes within `timeout` s."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            push = await fe.expect(202, timeout=max(0.1, end - time.monotonic()))
        except asyncio.TimeoutError:
            return None
        servers = push["data"].get("servers")
        if servers is not None and predicate(servers):
            return servers
    return None


def test_the_statistics_push_tells_which_servers_carry_the_live():
    """Two servers; the second's RTMP port is cut while its page answers, then comes back: the
    live as a whole goes on (no error 19), and push 202 shows the second server not connected,
    then connected again, and the first one carrying the live throughout."""
    with DrivenLive() as live:
        other = live.own(Nginx().start())
        gate = live.own(TcpGate("forward", other.rtmp_port))

        async def session():
            async with Frontend.connect(live.url) as fe:
                errors = ErrorTimes(fe)
                check = await live.open(fe, 0, [live.nginx.server_info("a"),
                                                rtmp_server("b", gate.port, other.http_port)])
                assert check["code"] == 1 and len(check["data"]) == 2, check
                assert (await live.switch(fe, 2))[0] == 1
                both = await servers_until(fe, lambda s: carriers(s) == {"a": True, "b": True}
                                           and all(x["sentBytes"] > 0 for x in s))
                cut_at = time.time() * 1000
                gate.cut("reset")
                cut = time.monotonic()
                lone = await servers_until(fe, lambda s: carriers(s) == {"a": True, "b": False})
                gate.set_mode("forward", other.rtmp_port)
                back = await servers_until(fe, lambda s: carriers(s) == {"a": True, "b": True}, 30)
                await live.switch(fe, 3)
                after = await servers_until(fe, lambda s: s == [], 10)
                return both, cut_at, lone, back, after, errors.since(cut)

        both, cut_at, lone, back, after, seen = asyncio.run(asyncio.wait_for(session(), 240))
        print("servers: both %r; after the cut %r; back %r; errors since the cut %r" % (
            both, lone, back, seen))
        assert both, "no push 202 showed both servers carrying the live"
        assert lone, "no push 202 showed the cut server not connected"
        b = next(s for s in lone if s["serverId"] == "b")
        assert b["since"] >= cut_at - 1000, "the cut server's `since` is older than the cut: %r" % b
        sent = {s["serverId"]: s["sentBytes"] for s in both}
        assert [s["sentBytes"] > sent[s["serverId"]] for s in lone if s["serverId"] == "a"] == [True]
        assert back, "no push 202 showed the cut server connected again"
        assert after is not None, "push 202 still listed servers after the pause"
        assert 19 not in [code for _, code in seen], "the live was told lost although a carried it"
