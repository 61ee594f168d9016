"""Servers that drop the live and come back, with the real program and two nginx-rtmp: each
session that begins asks the one encoder for a key picture, and those asks are bounded across the
process so that a server that keeps dropping cannot flood the encoder. Servers that drop
together (one uplink hiccup, one ingest restarting) must each have pictures again within a
fraction of a second of their reconnect, whichever came back first; a server that drops every
second, or three of them, cost the other server at most one extra key picture a second."""
import asyncio
import time

from harness.flv_follow import FlvFollower
from harness.frontend import Frontend
from harness.live_session import LIVE_ID, DrivenLive, rtmp_server
from harness.nginx import Nginx, coded_pictures

ROUNDS = 3
APART = 0.4          # seconds between the two servers' drops
BETWEEN = 6.0        # seconds between rounds
# Seconds from a server's drop to its first picture again: the library waits 1 s before it
# connects again, the publication takes a moment, and a key picture asked at once comes within a
# picture; the room is for a loaded machine. Waiting for the key picture of the grid that the
# other server's ask began takes 2.7 s.
DROP_TO_PICTURE = 1.6
PICTURE_WAIT = 10.0
FLAPPING = 12.0      # seconds the flapping servers are dropped, each every 1.4 s or so
FLAPPERS = 3         # together they begin some 2 sessions a second, each asking a key picture
SESSION = 0.4        # seconds each of their sessions stands: past its 200 ms without pictures
STAGGER = 0.47       # seconds between the flapping servers' first drops: a third of a period
# The asks the process grants: a burst of two, then one a second; the grid's own key picture
# comes only 2 s after the last one, which the asks never leave.
KEYS_GRANTED = (FLAPPING + 2) / FLAPPING


async def picture_after_drop(server, delay):
    """After `delay` s, has nginx drop the live's publisher; seconds from the drop to the first
    coded picture of the next publication (inf when none comes within PICTURE_WAIT)."""
    await asyncio.sleep(delay)
    known = set(server.recordings(LIVE_ID))
    dropped = time.monotonic()
    assert await asyncio.to_thread(server.drop_publisher, LIVE_ID), "no publisher to drop"
    while time.monotonic() - dropped < PICTURE_WAIT:
        if any(coded_pictures(p) for p in server.recordings(LIVE_ID) if p not in known):
            return time.monotonic() - dropped
        await asyncio.sleep(0.005)
    return float("inf")


async def open_on(live, fe, servers):
    check = await live.open(fe, 0, [rtmp_server(name, s.rtmp_port, s.http_port)
                                    for name, s in servers])
    assert check["code"] == 1 and len(check["data"]) == len(servers), check
    code, _ = await live.switch(fe, 2)
    assert code == 1, live.installation.log_tail()


def test_two_servers_that_drop_together_both_have_pictures_again_at_once():
    with DrivenLive() as live:
        first = live.nginx
        second = live.own(Nginx().start())

        async def session():
            async with Frontend.connect(live.url) as fe:
                await open_on(live, fe, [("a", first), ("b", second)])
                waits = []
                for _ in range(ROUNDS):
                    # A new second for each server: a new recording's name.
                    await asyncio.sleep(BETWEEN)
                    waits.append(await asyncio.gather(picture_after_drop(first, 0.0),
                                                      picture_after_drop(second, APART)))
                assert (await live.switch(fe, 3))[0] == 1
                return waits

        waits = asyncio.run(asyncio.wait_for(session(), 120 + ROUNDS * (BETWEEN + PICTURE_WAIT)))
    print("drops %.1f s apart, seconds from each drop to its first picture again (first, second): "
          "%s" % (APART, " ".join("%.2f/%.2f" % tuple(w) for w in waits)))
    for a, b in waits:
        assert a <= DROP_TO_PICTURE and b <= DROP_TO_PICTURE, waits


def test_servers_that_drop_every_second_cost_the_other_one_extra_key_picture_a_second_at_most():
    with DrivenLive() as live:
        steady = live.nginx
        flapping = [live.own(Nginx().start()) for _ in range(FLAPPERS)]
        follower = FlvFollower(steady, LIVE_ID).start()
        marks = {}

        async def flap(server, offset):
            # Out of step with the others, or their sessions would share each key picture.
            await asyncio.sleep(offset)
            drops = 0
            while time.monotonic_ns() - marks["from"] < FLAPPING * 1e9:
                # Each session lasts long enough to ask for its key picture; the library's own
                # 1 s before each reconnect makes the rest of the period.
                while LIVE_ID not in await asyncio.to_thread(server.publishers):
                    await asyncio.sleep(0.02)
                await asyncio.sleep(SESSION)
                drops += await asyncio.to_thread(server.drop_publisher, LIVE_ID)
            return drops

        async def session():
            async with Frontend.connect(live.url) as fe:
                await open_on(live, fe, [("steady", steady)] +
                              [("flapping%d" % i, s) for i, s in enumerate(flapping)])
                await asyncio.sleep(4)
                marks["from"] = time.monotonic_ns()
                drops = await asyncio.gather(*(flap(s, i * STAGGER) for i, s in enumerate(flapping)))
                marks["to"] = time.monotonic_ns()
                assert (await live.switch(fe, 3))[0] == 1
                return drops

        drops = asyncio.run(asyncio.wait_for(session(), 120 + FLAPPING))
        tags = follower.stop()
    keys = [t for t in tags if t.kind == "video" and t.key and not t.header
            and marks["from"] <= t.arrival_ns < marks["to"]]
    seconds = (marks["to"] - marks["from"]) / 1e9
    rate = len(keys) / seconds
    print("%s drops of the %d flapping servers in %.1f s (%.2f a second); the steady server's key "
          "pictures: %.2f a second" % ("+".join(map(str, drops)), FLAPPERS, seconds,
                                       sum(drops) / seconds, rate))
    assert sum(drops) >= FLAPPERS * FLAPPING / 2, drops
    # One key picture more than granted: the one under way when the period began.
    assert len(keys) <= KEYS_GRANTED * seconds + 1, rate
