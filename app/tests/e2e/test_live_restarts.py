"""A live paused and resumed again and again, with the real program, nginx-rtmp and a player that
stays on the server: every start brings a picture at once (a key picture made on request, not
the encoder's next scheduled one), with camera and desktop and with the poster alone, and the
live's timeline goes on across the pauses, so the player never sees time go back. A publisher
that reconnects after the server dropped it shows a picture at once too.

CORVANE_RESTART_CYCLES sets the number of stop and start cycles (10 by default)."""
import asyncio
import os
import statistics
import time

from harness.flv_follow import FlvFollower
from harness.frontend import Frontend
from harness.live_session import LIVE_ID, DrivenLive, rtmp_server
from harness.nginx import coded_pictures
from harness.rtmp_player import Player, time_going_back

CYCLES = int(os.environ.get("CORVANE_RESTART_CYCLES", "10"))
# Seconds from a start request to the first picture at the server: the median of the starts (a
# start that waits for the encoder's next scheduled key picture takes a second on average), and
# every start, with room for the sanitizer build on a loaded machine.
FIRST_PICTURE_LIMIT = 0.5
FIRST_PICTURE_CEILING = 1.5
PAUSE = 2.0                 # seconds each pause lasts
ON_AIR = 1.0                # seconds the live runs between two pauses
PICTURE_WAIT = 10.0         # how long a start waits for its first picture before it counts as lost


async def first_picture_after_start(live, fe):
    """Starts the live; seconds from the request to the first coded picture of the session the
    server records (inf when none comes within PICTURE_WAIT)."""
    follower = FlvFollower(live.nginx, LIVE_ID).start()
    try:
        began = time.monotonic_ns()
        code, _ = await live.switch(fe, 2)
        assert code == 1, "the live did not start"
        deadline = time.monotonic() + PICTURE_WAIT
        while follower.first("video") is None and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        first = follower.first("video")
        return (first.arrival_ns - began) / 1e9 if first else float("inf")
    finally:
        follower.stop()


async def restarts(live, fe, cycles):
    """Starts the live, then pauses and resumes it `cycles` times; the first-picture time of
    each start."""
    waits = [await first_picture_after_start(live, fe)]
    for _ in range(cycles):
        await asyncio.sleep(ON_AIR)
        assert (await live.switch(fe, 3))[0] == 1
        await asyncio.sleep(PAUSE)
        waits.append(await first_picture_after_start(live, fe))
    await asyncio.sleep(ON_AIR)
    assert (await live.switch(fe, 3))[0] == 1
    return waits


async def open_on_nginx(live, fe):
    """Announces the live with the session's nginx as its server and switches the sources on."""
    server = live.nginx
    check = await live.open(fe, 0, [rtmp_server("local", server.rtmp_port, server.http_port)])
    assert check["code"] == 1, check


def assert_prompt(waits):
    assert statistics.median(waits) <= FIRST_PICTURE_LIMIT, waits
    assert max(waits) <= FIRST_PICTURE_CEILING, waits


def summary(name, waits):
    return "%s: first picture %.2f s p50, %.2f s max after %d start requests (%s)" % (
        name, statistics.median(waits), max(waits), len(waits),
        " ".join("%.2f" % w for w in waits))


def test_every_resume_shows_a_picture_at_once_and_the_player_sees_one_timeline():
    with DrivenLive() as live:
        server = live.nginx
        player = live.own(Player(server.rtmp_url(LIVE_ID)))

        async def session():
            async with Frontend.connect(live.url) as fe:
                await open_on_nginx(live, fe)
                began = time.monotonic()
                waits = await restarts(live, fe, CYCLES)
                return waits, time.monotonic() - began

        waits, seconds = asyncio.run(asyncio.wait_for(session(), 120 + CYCLES * 20))
        packets = player.packets()
    print(summary("camera and desktop", waits))
    video = [p.dts for p in packets if p.kind == "video"]
    print("player: %d pictures, the last stamped %d ms in a live of %.0f ms; %d steps back" % (
        len(video), video[-1] if video else 0, seconds * 1000, len(time_going_back(packets))))
    assert_prompt(waits)
    assert time_going_back(packets) == [], time_going_back(packets)[:5]
    # The timeline holds the pauses: the live's last picture is stamped with the time since its
    # first, not with the time since the last resume (ON_AIR); the room is for the first start
    # and the last stop on a loaded machine.
    assert video and video[-1] >= (seconds - 3.0) * 1000, (video[-1], seconds)


def test_a_resume_with_the_poster_alone_shows_it_at_once():
    with DrivenLive() as live:
        async def session():
            async with Frontend.connect(live.url) as fe:
                await open_on_nginx(live, fe)
                await fe.send(102, {"liveTitle": "Corvane", "userName": "presenter"})
                await fe.expect(102)
                for type_ in (115, 116):  # desktop and camera off: the poster is the picture
                    await fe.send(type_, {"enable": 0})
                    await fe.expect(type_)
                return await restarts(live, fe, max(3, CYCLES // 2))

        waits = asyncio.run(asyncio.wait_for(session(), 120 + CYCLES * 20))
    print(summary("poster", waits))
    assert_prompt(waits)


async def picture_after_reconnect(server):
    """Has nginx drop the live's publisher; seconds from the recording of the publication that
    carries pictures appearing (nginx opens it when the publisher is accepted) to its first coded
    picture. nginx opens a recording for a publish it then refuses too (an empty file: "Already
    publishing" while it still ends the dropped session), so each new recording is timed from
    its own appearance."""
    known = set(server.recordings(LIVE_ID))
    assert server.drop_publisher(LIVE_ID), "nginx had no publisher to drop"
    deadline = time.monotonic() + PICTURE_WAIT
    appeared = {}
    while time.monotonic() < deadline:
        for path in server.recordings(LIVE_ID):
            if path not in known and path not in appeared:
                appeared[path] = time.monotonic()
        for path, at in appeared.items():
            if coded_pictures(path):
                return time.monotonic() - at
        await asyncio.sleep(0.005)
    assert appeared, "the publisher did not come back"
    return float("inf")


def test_a_reconnect_after_the_server_dropped_the_publisher_shows_a_picture_at_once():
    with DrivenLive() as live:
        server = live.nginx

        async def session():
            async with Frontend.connect(live.url) as fe:
                await open_on_nginx(live, fe)
                assert await first_picture_after_start(live, fe) <= PICTURE_WAIT
                waits = []
                for _ in range(3):
                    await asyncio.sleep(ON_AIR + 1.0)  # a new second: a new recording's name
                    waits.append(await picture_after_reconnect(server))
                assert (await live.switch(fe, 3))[0] == 1
                return waits

        waits = asyncio.run(asyncio.wait_for(session(), 120))
    print(summary("reconnect", waits).replace("start requests", "reconnects"))
    assert_prompt(waits)
