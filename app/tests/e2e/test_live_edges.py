"""The live's outputs at their edges, with the real program and real peers: a second live without
a new server list, and servers that take connections and never answer RTMP (black holes) beside a
healthy one, which must not feel them. Losses of the servers are in test_live_losses.py."""
import asyncio

from harness.frontend import Frontend
from harness.live_session import LIVE_ID, DrivenLive, rtmp_server, rtp_server
from harness.nginx import probe, wait_until
from harness.rtp_receiver import RtpReceiver
from harness.tcp_gate import TcpGate

# Fast liveness checks, so that the publishers find their servers online within seconds.
SETTINGS = {"server_check": {"interval": "2"}}
# Seconds between two pictures of a healthy server's recording: a black hole's connect that held
# the healthy server up would cost seconds; a quality switch remakes the encoder, which on a
# loaded machine takes a few hundred milliseconds.
LONGEST_GAP = 1.0


def video_times(path):
    return sorted(float(p["pts_time"]) for p in probe(path).get("packets", [])
                  if p.get("codec_type") == "video" and "pts_time" in p)


def longest_gap(times):
    return max((b - a for a, b in zip(times, times[1:])), default=float("inf"))


def finished_recording(server):
    """The newest recording of the live, once nginx has closed its session."""
    wait_until(lambda: LIVE_ID not in server.publishers(), 20)
    recordings = server.recordings(LIVE_ID)
    assert recordings, "the server recorded nothing"
    return recordings[-1]


def test_rtp_live_stopped_and_started_again_without_a_new_list_reaches_the_receiver():
    with DrivenLive(SETTINGS) as live:
        receiver = live.own(RtpReceiver())

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 1, [rtp_server("r", receiver)])
                assert check["code"] == 1, check
                assert (await live.switch(fe, 2))[0] == 1
                await asyncio.sleep(6)
                assert (await live.switch(fe, 3))[0] == 1
                await asyncio.sleep(1.5)  # what was queued at the stop drains
                stopped = len(receiver.stats()["video_ms"])
                await asyncio.sleep(2)
                assert len(receiver.stats()["video_ms"]) == stopped, "still sending after the stop"
                code, _ = await live.switch(fe, 2)
                await asyncio.sleep(4)
                again = receiver.stats()
                await live.switch(fe, 3)
                return code, stopped, again, live.error_codes(fe)

        code, stopped, again, errors = asyncio.run(asyncio.wait_for(session(), 240))
        assert code == 1 and 81 not in errors, (code, errors, live.installation.log_tail())
        assert len(again["video_ms"]) - stopped >= 40, "no pictures after the second start"
        assert again["errors"] == [], again["errors"]
        assert again["first_pictures"][0]["key"]


def test_black_holed_servers_hold_up_neither_the_start_nor_the_healthy_server():
    # The checks at their usual interval: a check during the start would make the start's own
    # attempt return early and hide how the start waits for the servers.
    with DrivenLive() as live:
        holes = [live.own(TcpGate("hold")) for _ in range(2)]
        server = live.nginx
        servers = [rtmp_server("healthy", server.rtmp_port, server.http_port)] + [
            rtmp_server("hole%d" % i, hole.port, server.http_port) for i, hole in enumerate(holes)]

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, servers)
                assert check["code"] == 1 and len(check["data"]) == 3, check
                started = await live.switch(fe, 2)
                # The black holes' publishers reconnect every few seconds meanwhile; the quality
                # switches change the video parameters of every publisher on the encode thread.
                for level in (1, 2, 3, 0) * 4:
                    await asyncio.sleep(1.25)
                    await fe.send(111, {"streamQuality": level})
                    await fe.expect(111)
                await asyncio.sleep(1.5)
                stopped = await live.switch(fe, 3)
                return started, stopped

        started, stopped = asyncio.run(asyncio.wait_for(session(), 240))
        reconnects = live.installation.log_text().count("reconnecting needed")
        times = video_times(finished_recording(server))
        gap = longest_gap(times)
        print("start reply %.2f s, stop reply %.2f s, %d reconnects of the black holes, "
              "longest picture gap %.3f s over %d pictures" % (
                  started[1], stopped[1], reconnects, gap, len(times)))
        assert started[0] == 1 and stopped[0] == 1, (started, stopped)
        # The black holes are tried at once: the start takes the slowest one's time, not the sum.
        assert started[1] < 8.5, started
        assert reconnects >= 2, "the black holes were not tried again during the live"
        assert len(times) >= 200, len(times)
        assert gap <= LONGEST_GAP, "a %.2f s gap in the healthy server's recording" % gap
