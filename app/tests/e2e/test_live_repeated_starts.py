"""Starts sent again while a live runs (a front end that reloads and restores its state does
this), with the real program, nginx-rtmp and real players: the same servers keep their running
publication (one recording at nginx, an ffprobe and a GStreamer player go on without a gap); a
new list keeps the publication of every server still on it and starts or stops only the
difference. And a server's reason for refusing a publication (a second program under the same
live id) reaches the front end in the 203's message."""
import asyncio
import time

from harness.frontend import Frontend
from harness.gst_player import GstPlayer, largest_step
from harness.live_session import LIVE_ID, DrivenLive, ErrorTimes, rtmp_server
from harness.nginx import Nginx, coded_pictures, until
from harness.rtmp_player import Player

REPEATS = 5
MAX_GAP_MS = 500
PICTURES = 10


def carrying(server):
    """A recording of the live that holds pictures."""
    return any(coded_pictures(p) >= PICTURES for p in server.recordings(LIVE_ID))


def test_starts_during_a_live_keep_its_publication_and_its_players():
    with DrivenLive() as live:
        server = live.nginx

        async def session():
            async with Frontend.connect(live.url) as fe:
                errors = ErrorTimes(fe)
                check = await live.open(fe, 0, [server.server_info("n")])
                assert check["code"] == 1, check
                assert (await live.switch(fe, 2))[0] == 1
                assert await until(lambda: carrying(server)), "no pictures reached nginx"
                # Viewers of a live that runs: a GStreamer player that joins in the live's first
                # second gets no pictures at all.
                await asyncio.sleep(3)
                ffprobe = live.own(Player(server.rtmp_url(LIVE_ID)))
                gst = live.own(GstPlayer(server.rtmp_url(LIVE_ID)))
                assert await until(lambda: gst.count() >= PICTURES, 30), (
                    "the GStreamer player got nothing: %s" % gst.errors()[-2000:])
                began = time.monotonic()
                codes = []
                for _ in range(REPEATS):
                    # A second apart: nginx names a recording after the second its session began.
                    await asyncio.sleep(1.2)
                    codes.append((await live.switch(fe, 2))[0])
                had = gst.count()
                await until(lambda: gst.count() >= had + PICTURES, 10)
                gst_running = gst.running()
                stamps = gst.stamps()
                packets = [p.dts for p in ffprobe.packets() if p.kind == "video"]
                recordings = server.recordings(LIVE_ID)
                seen = [e for e in errors.since(began) if e[0] >= 0]
                pushed_204 = len(fe.of_type(204))
                await live.switch(fe, 3)
                return codes, gst_running, stamps, packets, recordings, seen, pushed_204

        codes, gst_running, stamps, packets, recordings, seen, pushed_204 = asyncio.run(
            asyncio.wait_for(session(), 180))
        print("%d starts during the live: replies %r; recordings at nginx %d; GStreamer player "
              "running at the end: %s, %d pictures, largest step %d ms; ffprobe player %d pictures, "
              "largest step %d ms; errors %r; pushes 204: %d" % (
                  REPEATS, codes, len(recordings), gst_running, len(stamps), largest_step(stamps),
                  len(packets), largest_step(packets), seen, pushed_204))
        assert codes == [1] * REPEATS, codes
        assert len(recordings) == 1, "the publication was made again: %r" % recordings
        assert gst_running, "the GStreamer player ended: its publication ended"
        assert largest_step(stamps) <= MAX_GAP_MS, "GStreamer player: a gap of %d ms" % largest_step(stamps)
        assert largest_step(packets) <= MAX_GAP_MS, "ffprobe player: a gap of %d ms" % largest_step(packets)
        assert not seen and pushed_204 == 0, "the repeated starts pushed %r, 204 x %d" % (seen, pushed_204)


def test_a_start_with_a_changed_list_keeps_the_servers_still_on_it():
    """A live on a and b, then the list a, c and a start: a's publication goes on (one
    recording), b's ends, c's begins."""
    with DrivenLive() as live:
        a = live.nginx
        b, c = live.own(Nginx().start()), live.own(Nginx().start())

        async def session():
            async with Frontend.connect(live.url) as fe:
                errors = ErrorTimes(fe)
                check = await live.open(fe, 0, [a.server_info("a"), b.server_info("b")])
                assert check["code"] == 1 and len(check["data"]) == 2, check
                assert (await live.switch(fe, 2))[0] == 1
                assert await until(lambda: carrying(a) and carrying(b)), "no pictures on a and b"
                began = time.monotonic()
                listed = fe.expect_new(101, timeout=90)
                await fe.send(101, {"streamServersInfo": [a.server_info("a"), c.server_info("c")]})
                await fe.expect(200)
                push = await listed
                code = (await live.switch(fe, 2))[0]
                on_c = await until(lambda: carrying(c), 20)
                b_gone = await until(lambda: LIVE_ID not in b.publishers(), 10)
                a_on = LIVE_ID in a.publishers()
                found = [len(s.recordings(LIVE_ID)) for s in (a, b, c)]
                seen = [e for e in errors.since(began) if e[0] >= 0]
                await live.switch(fe, 3)
                return push, code, on_c, b_gone, a_on, found, seen

        push, code, on_c, b_gone, a_on, found, seen = asyncio.run(asyncio.wait_for(session(), 180))
        print("a, b -> a, c during the live: start code %d; recordings a, b, c: %r; c carries: %s; "
              "b stopped: %s; a publishing: %s; errors %r" % (code, found, on_c, b_gone, a_on, seen))
        assert push["code"] == 1 and [e["serverId"] for e in push["data"]] == ["a", "c"], push
        assert code == 1
        assert found[0] == 1, "a's publication was made again: %d recordings" % found[0]
        assert a_on, "a no longer publishes"
        assert b_gone, "b still publishes"
        assert on_c, "c got no pictures"
        assert not seen, "the changed list pushed %r" % (seen,)


def test_a_second_program_under_the_same_live_id_is_told_why():
    """Two programs under one live id against one nginx: the second's start is refused by the
    server (the stream name is in use), answered code 0, and its 203 (code 81) says so."""
    with DrivenLive() as first:
        server = first.nginx
        entry = rtmp_server("n", server.rtmp_port, server.http_port)
        with DrivenLive(servers=[("127.0.0.1", server.rtmp_port, server.http_port)]) as second:

            async def session():
                async with Frontend.connect(first.url) as fe, Frontend.connect(second.url) as fe2:
                    check = await first.open(fe, 0, [entry])
                    assert check["code"] == 1, check
                    assert (await first.switch(fe, 2))[0] == 1
                    assert await until(lambda: carrying(server)), "no pictures from the first program"
                    check = await second.open(fe2, 0, [entry])
                    assert check["code"] == 1, check
                    code = (await second.switch(fe2, 2))[0]
                    await until(lambda: any(e["data"].get("errorCode") == 81 for e in fe2.of_type(203)), 10)
                    pushed = [e["data"] for e in fe2.of_type(203)]
                    await first.switch(fe, 3)
                    return code, pushed

            code, pushed = asyncio.run(asyncio.wait_for(session(), 240))
            lines = [line.text for line in second.installation.log_lines()
                     if "cannot publish" in line.text or "in use" in line.text]
        told = [e for e in pushed if e.get("errorCode") == 81]
        print("the second program's start: code %d; its 203 with code 81: %r; log: %r" % (
            code, told, lines[:2]))
        assert code == 0
        assert told, "no 203 with code 81: %r" % pushed
        assert told[0]["errorMsg"] == "网络异常,请稍后重试: stream name in use", told
        assert not [t for t in told if LIVE_ID in t["errorMsg"]], told
        assert lines and not [line for line in lines if LIVE_ID in line], lines
