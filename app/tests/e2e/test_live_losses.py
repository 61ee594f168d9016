"""Losses of the live's only server, with the real program and real peers (nginx-rtmp, the
harness's RTP receiver): each loss is told (error 19) and ends the live at the deadline (error 20)
unless the live recovers; a new server list during a loss carries an RTP live on and leaves an RTMP
live lost; a live stopped during a loss, or whose start failed, publishes nothing once the server
answers, until the next start; a start that waits for a check across the deadline is carried or
told stopped."""
import asyncio
import subprocess
import time

import pytest

from harness.frontend import Frontend
from harness.live_session import (LIVE_ID, DrivenLive, ErrorTimes, first_picture, rtmp_server,
                                  rtp_server)
from harness.nginx import Nginx, coded_pictures, probe, until
from harness.rtp_receiver import RtpReceiver
from harness.tcp_gate import TcpGate

# Liveness checks every 2 s, so that an RTMP loss is told and a reconnection tried within seconds.
SETTINGS = {"server_check": {"interval": "2"}}
LOST, RECOVERED, STOPPED, NETWORK = 19, 0, 20, 81  # error codes of push 203
DEADLINE = 20.0  # seconds from error 19 to error 20 without a recovery
SLACK = 3.0      # room for a loaded machine: the sanitizer run is 2-3x slower
QUIET = 25.0     # seconds the server is watched for a publisher after the live ended
TOLD = 15.0      # the loss of an RTMP server is told within this many seconds
PORT_TOLD = 6.0  # the loss of a server's RTMP connection is told within this many seconds
USUAL_INTERVAL = 10.0  # seconds between two liveness checks without SETTINGS
PICTURES = 10    # a recording or a receiver with this many pictures carries the live
FIRST_PICTURE = 3.0  # s from a start request to the server's first picture


def new_piece(server, before=()):
    """A recording of the live not in `before` that holds pictures; None without one."""
    return next((p for p in server.recordings(LIVE_ID)
                 if p not in before and coded_pictures(p) >= PICTURES), None)


def pictures(receiver):
    return len(receiver.stats()["video_ms"])



async def send_list(fe, servers):
    """A new server list; the check's answer."""
    await fe.send(101, {"streamServersInfo": servers})
    await fe.expect(200)
    return await fe.expect(101, timeout=90)


async def start_live(live, fe, stream_type, servers):
    check = await live.open(fe, stream_type, servers)
    assert check["code"] == 1, check
    started = await live.switch(fe, 2)
    assert started[0] == 1, "the start answered %r" % (started,)


async def lose_a_running_rtmp_live(live, fe, errors):
    """Starts the live on its nginx and kills the server once it records pictures: (the time of
    the loss, of error 19)."""
    server = live.nginx
    await start_live(live, fe, 0, [server.server_info("s")])
    assert await until(lambda: new_piece(server)), "no pictures before the loss"
    lost = time.monotonic()  # the loss may be told before the kill returns
    await asyncio.to_thread(server.kill)
    told = await errors.first(LOST, lost, lost + TOLD)
    assert told, "no error 19 within %.0f s of the loss: %r" % (TOLD, errors.since(lost))
    return lost, told


async def quiet_then_live_again(live, fe, server):
    """Watches the server for a publisher of the live for QUIET s, then starts the live again:
    (seconds with a publisher, polls, the start's reply code, the new recording or None)."""
    seen, polls = await asyncio.to_thread(server.publishing_polls, LIVE_ID, QUIET)
    before = set(server.recordings(LIVE_ID))
    code, _ = await live.switch(fe, 2)
    piece = await until(lambda: new_piece(server, before))
    await live.switch(fe, 3)
    return seen, polls, code, piece


def assert_quiet_then_live_again(outcome):
    seen, polls, code, piece = outcome
    print("a publisher in %d of %d polls; the next start answered %s, its new piece %s" % (
        len(seen), polls, code, "with %d pictures" % coded_pictures(piece) if piece else "none"))
    assert not seen, (
        "the ended live was published again: a publisher in %d of %d polls over the %.0f s after "
        "the server answered, the first %.1f s in" % (len(seen), polls, QUIET, seen[0]))
    assert code == 1, "the next start answered code %s" % code
    assert piece, "the next start recorded no new piece with pictures"


@pytest.mark.parametrize("outage,cut", [(12, "reset"), (40, "close")],
                         ids=["12 s, reset", "40 s, closed"])
def test_an_rtmp_port_lost_while_its_page_answers_is_told(outage, cut):
    """The server's RTMP connection is cut and its port refuses for `outage` s while its liveness
    page answers (as a CDN's health endpoint does), at the usual check interval: the loss is told
    within seconds; a port back within the deadline takes the live again (notice 0, new
    pictures), one that is not ends it at the deadline (error 20)."""
    with DrivenLive() as live:
        server = live.nginx
        gate = live.own(TcpGate("forward", server.rtmp_port))

        async def session():
            async with Frontend.connect(live.url) as fe:
                errors = ErrorTimes(fe)
                await start_live(live, fe, 0, [rtmp_server("s", gate.port, server.http_port)])
                assert await until(lambda: new_piece(server)), "no pictures before the loss"
                before = set(server.recordings(LIVE_ID))
                gate.cut(cut)
                lost = time.monotonic()
                told = await errors.first(LOST, lost, lost + PORT_TOLD)
                back = recovered = ended = piece = None
                if outage < DEADLINE:
                    await asyncio.sleep(lost + outage - time.monotonic())
                    gate.set_mode("forward", server.rtmp_port)
                    back = time.monotonic()
                    recovered = await errors.first(RECOVERED, back, lost + DEADLINE + SLACK)
                    piece = await until(lambda: new_piece(server, before), DEADLINE)
                ended = await errors.first(STOPPED, lost, (told or lost) + DEADLINE + SLACK)
                await live.switch(fe, 3)
                return lost, told, back, recovered, ended, piece, errors.since(lost)

        lost, told, back, recovered, ended, piece, seen = asyncio.run(asyncio.wait_for(session(), 240))
        print("errors (s after the cut, code): %r; port back %s s after the cut; new piece: %s" % (
            seen, back and round(back - lost, 1), piece and coded_pictures(piece)))
        assert told, "no error 19 within %.0f s of the cut: %r" % (PORT_TOLD, seen)
        if outage < DEADLINE:
            assert recovered, "no notice 0 after the port came back: %r" % (seen,)
            assert piece, "no new pictures at the server after the port came back: %r" % (seen,)
            assert not ended, "the live ended although its port came back in time: %r" % (seen,)
        else:
            assert ended, "no error 20 within %.0f s of error 19: %r" % (DEADLINE + SLACK, seen)
            assert abs(ended - told - DEADLINE) <= SLACK, (
                "error 20 came %.1f s after error 19, not %.0f: %r" % (ended - told, DEADLINE, seen))


def test_a_live_stopped_while_its_rtmp_server_is_lost_publishes_nothing_when_it_is_back():
    with DrivenLive(SETTINGS) as live:
        server = live.nginx

        async def session():
            async with Frontend.connect(live.url) as fe:
                await lose_a_running_rtmp_live(live, fe, ErrorTimes(fe))
                stopped = await live.switch(fe, 3)
                assert stopped[0] == 1, "the stop during the loss answered %r" % (stopped,)
                await asyncio.to_thread(server.restart)
                return await quiet_then_live_again(live, fe, server)

        assert_quiet_then_live_again(asyncio.run(asyncio.wait_for(session(), 240)))


@pytest.mark.parametrize("silence", ["hold", "reset"])
def test_an_rtmp_start_that_failed_publishes_nothing_when_the_server_answers(silence):
    with DrivenLive(SETTINGS) as live:
        gate = live.own(TcpGate(silence))
        server = live.nginx

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, [rtmp_server("s", gate.port, server.http_port)])
                assert check["code"] == 1, check
                failed = await live.switch(fe, 2)
                await asyncio.sleep(0.5)
                assert failed[0] == 0 and NETWORK in live.error_codes(fe), (
                    "the start on a silent server answered %r, errors %r"
                    % (failed, live.error_codes(fe)))
                gate.set_mode("forward", server.rtmp_port)
                return await quiet_then_live_again(live, fe, server)

        assert_quiet_then_live_again(asyncio.run(asyncio.wait_for(session(), 240)))


@pytest.mark.parametrize("new_list", [True, False], ids=["new list", "no list"])
def test_an_rtmp_live_lost_stops_at_the_deadline(new_list):
    """The publishers are made at the start: a healthy server named by a new list during the loss
    does not take the live, so the loss stands and ends the live."""
    with DrivenLive(SETTINGS) as live:
        other = live.own(Nginx().start())

        async def session():
            async with Frontend.connect(live.url) as fe:
                errors = ErrorTimes(fe)
                lost, told = await lose_a_running_rtmp_live(live, fe, errors)
                if new_list:
                    await asyncio.sleep(told + 11 - time.monotonic())
                    listed = await send_list(fe, [other.server_info("t")])
                    assert listed["code"] == 1, listed
                ended = await errors.first(STOPPED, told, told + DEADLINE + SLACK)
                await live.switch(fe, 3)
                return told, ended, errors.since(lost)

        told, ended, seen = asyncio.run(asyncio.wait_for(session(), 240))
        print("errors (s after the loss, code): %r" % (seen,))
        assert ended, "no error 20 within %.0f s of error 19; errors (s after the loss, code): %r" % (
            DEADLINE + SLACK, seen)
        assert abs(ended - told - DEADLINE) <= SLACK, (
            "error 20 came %.1f s after error 19, not %.0f: %r" % (ended - told, DEADLINE, seen))


def test_an_rtp_live_lost_is_carried_on_by_a_new_server_list():
    """The checks at their usual interval: the new receiver's first liveness check would come
    after the deadline, so only the new list's own check can end the loss in time."""
    with DrivenLive() as live:
        first = live.own(RtpReceiver())
        second = live.own(RtpReceiver())

        async def session():
            async with Frontend.connect(live.url) as fe:
                errors = ErrorTimes(fe)
                await start_live(live, fe, 1, [rtp_server("r1", first)])
                # The page's second request is the publisher's first check: it saw the receiver.
                assert await until(lambda: pictures(first) >= PICTURES
                                   and first.stats()["page_requests"] >= 2, USUAL_INTERVAL + 20), (
                    "no check or no pictures before the loss: %r" % first.stats())
                await asyncio.sleep(0.5)
                first.go_away()
                lost = time.monotonic()
                told = await errors.first(LOST, lost, lost + USUAL_INTERVAL + SLACK)
                assert told, "no error 19 within a check interval of the loss: %r" % (
                    errors.since(lost))
                await asyncio.sleep(told + 11 - time.monotonic())
                # The check's own connect report may come just before its answer.
                checked = time.monotonic()
                listed = await send_list(fe, [rtp_server("r2", second)])
                assert listed["code"] == 1, listed
                end = told + DEADLINE + 2 * SLACK
                await asyncio.sleep(end - 3 - time.monotonic())
                late = pictures(second)
                await asyncio.sleep(end - time.monotonic())
                last = pictures(second)
                await live.switch(fe, 3)
                return told, checked, late, last, errors

        told, checked, late, last, errors = asyncio.run(asyncio.wait_for(session(), 240))
        seen = "errors (s after error 19, code) %r, the new list sent %.1f s after error 19, " \
            "the new receiver's pictures: %d in the last 3 of %.0f s after error 19, %d in all" % (
                errors.since(told), checked - told, last - late, DEADLINE + 2 * SLACK, last)
        print(seen)
        assert any(code == RECOVERED and at >= checked for at, code in errors.seen), (
            "no notice 0 after the new list: " + seen)
        assert STOPPED not in [code for _, code in errors.seen], (
            "the live stopped although the new list's receiver took it: " + seen)
        assert last - late >= PICTURES, "the new receiver's pictures stopped: " + seen
        assert second.stats()["errors"] == [], second.stats()["errors"]


def test_a_loss_before_the_first_check_of_the_only_rtp_receiver_is_told_and_stops_the_live():
    """The receiver goes away 4 s into the live, before its publisher's first liveness check
    (one interval after the server check): the publisher never saw it online."""
    with DrivenLive() as live:
        receiver = live.own(RtpReceiver())

        async def session():
            async with Frontend.connect(live.url) as fe:
                errors = ErrorTimes(fe)
                await start_live(live, fe, 1, [rtp_server("r", receiver)])
                await asyncio.sleep(4)
                receiver.go_away()
                lost = time.monotonic()
                # 1: the publisher's first check is still to come, the case this test is for; a
                # slow machine may have run it already, and the loss must be told either way.
                asked = receiver.stats()["page_requests"]
                # Waits as long as error 20 could take, so that a late 19 is measured too.
                told = await errors.first(LOST, lost, lost + USUAL_INTERVAL + DEADLINE + 2 * SLACK)
                ended = told and await errors.first(STOPPED, told, told + DEADLINE + SLACK)
                await live.switch(fe, 3)
                return lost, told, ended, "%r, the page asked %d times before the loss" % (
                    errors.since(lost), asked)

        lost, told, ended, seen = asyncio.run(asyncio.wait_for(session(), 240))
        print("error 19 %s s after the loss, error 20 %s s after error 19; %s" % (
            told and round(told - lost, 1), ended and told and round(ended - told, 1), seen))
        window = USUAL_INTERVAL + DEADLINE + 2 * SLACK
        assert told, "no error 19 within %.0f s of the loss: %s" % (window, seen)
        assert told - lost <= USUAL_INTERVAL + SLACK, (
            "error 19 came %.1f s after the loss, not within a check interval: %s" % (
                told - lost, seen))
        assert ended, "no error 20 within %.0f s of error 19: %s" % (DEADLINE + SLACK, seen)
        assert abs(ended - told - DEADLINE) <= SLACK, (
            "error 20 came %.1f s after error 19, not %.0f: %s" % (ended - told, DEADLINE, seen))


SILENT_PAGES = 7    # liveness pages that accept and never answer: a check of some 7 s
LIST_AT = 16.0      # s after error 19 the new list and at once a start are sent
WATCHED = 8.0       # s the new list's server is watched once its check has answered
CARRIED_WITHIN = 1.5  # s from the check's answer to a publisher that carries the live


def sound_packets(path):
    """The sound packets of a recording; 0 for one that holds too little for ffprobe."""
    try:
        return sum(1 for p in probe(path)["packets"] if p.get("codec_type") == "audio")
    except subprocess.CalledProcessError:
        return 0


def test_a_start_waiting_for_a_check_across_the_deadline_is_carried_or_told_stopped():
    """A live lost, and 16 s later a list of liveness pages that never answer and then a healthy
    nginx, with a start at once, answered while the check runs; the deadline ends the lost live
    during the check. Once the check is done the new server either carries the live, pictures and
    sound, or the front end was told the live stopped (204) and nothing publishes to the new
    server: never a publication that stands empty while the front end believes the live on. The
    next start is carried, pictures and sound."""
    with DrivenLive(SETTINGS) as live:
        other = live.own(Nginx().start())
        pages = [live.own(TcpGate("hold")) for _ in range(SILENT_PAGES)]

        async def session():
            async with Frontend.connect(live.url) as fe:
                errors = ErrorTimes(fe)
                lost, told = await lose_a_running_rtmp_live(live, fe, errors)
                await asyncio.sleep(max(0.0, told + LIST_AT - time.monotonic()))
                stops = len(fe.of_type(204))
                listed = fe.expect_new(101, timeout=120)
                await fe.send(101, {"streamServersInfo": [
                    rtmp_server("p%d" % i, other.rtmp_port, page.port) for i, page in enumerate(pages)
                ] + [other.server_info("b")]})
                await fe.expect(200)
                waiting, _ = await live.switch(fe, 2)
                push = await listed
                checked = time.monotonic()
                ended = await errors.first(STOPPED, told, checked)
                seen, polls = await asyncio.to_thread(other.publishing_polls, LIVE_ID, WATCHED)
                stopped = len(fe.of_type(204)) > stops
                pieces = [(coded_pictures(p), sound_packets(p)) for p in other.recordings(LIVE_ID)]
                before = set(other.recordings(LIVE_ID))
                again = fe.expect_new(110, timeout=60)
                await fe.send(110, {"state": 2})
                first = await asyncio.to_thread(first_picture, other, before, 30)
                again = (await again)["code"]
                piece = await until(lambda: new_piece(other, before))
                sound = piece and sound_packets(piece)
                await live.switch(fe, 3)
                return (waiting, push, ended and ended - told, checked - told, seen, polls, stopped,
                        pieces, again, first, piece and coded_pictures(piece), sound)

        (waiting, push, ended, checked, seen, polls, stopped, pieces, again, first, pictures_,
         sound) = asyncio.run(asyncio.wait_for(session(), 240))
    print("after error 19: error 20 at %s s, the check's answer at %.1f s; the new server: a "
          "publisher in %d of %d polls (first %s s after the answer), recordings (pictures, sound "
          "packets) %r; push 204 %s; the next start answered %s, its first picture after %s s, "
          "%s pictures and %s sound packets" % (
              ended and round(ended, 1), checked, len(seen), polls, seen and seen[0], pieces,
              "came" if stopped else "did not come", again, first and round(first, 2), pictures_,
              sound))
    assert waiting == 1, "the start during the check answered %s" % waiting
    assert push["code"] == 1 and push["data"][-1]["serverId"] == "b", push
    assert ended is not None, "the check answered before the deadline: the sequence did not happen"
    carried = bool(seen) and seen[0] <= CARRIED_WITHIN and any(
        pictures >= PICTURES and sound > 0 for pictures, sound in pieces)
    told_stopped = stopped and not seen
    assert carried or told_stopped, (
        "after the check the new server was published to (%r) without the live's pictures and "
        "sound %r, push 204 %s" % (seen, pieces, "came" if stopped else "did not come"))
    assert again == 1 and first is not None and first <= FIRST_PICTURE, (again, first)
    assert pictures_ and sound, "the next start carried %s pictures and %s sound packets" % (
        pictures_, sound)
