"""The encoders against a real server, with the real program, a local nginx-rtmp, Xvfb and a
private PulseAudio: key pictures 2 s apart (at most a picture more) and the quality's bit rate
whatever rate the pictures come at (the 15 fps camera, the still picture at 5 a second), and the
encoders at rest once a lost live is given up."""
import asyncio
import time

import pytest

from harness.frontend import Frontend
from harness.live_session import DrivenLive, ErrorTimes, LiveSession
from harness.nginx import coded_pictures, wait_until
from harness.process_cpu import busiest, cpu_seconds, thread_cpu_seconds

KEY_GAP_LIMIT = 2.5        # seconds between key pictures at the server
DEFAULT_KBPS = 2000        # the bit rate without a quality switch
RATE_SHARE = 0.15


def video_packets(report):
    return [p for p in report.packets if p.get("codec_type") == "video" and "pts_time" in p]


@pytest.mark.parametrize("camera", [True, False], ids=["camera at 15 fps", "still picture"])
def test_key_pictures_and_bit_rate_follow_the_pictures_real_rate(camera):
    with LiveSession(desktop=False, camera=camera) as live:
        report = live.run(seconds=16)
    print(report.summary())
    packets = video_packets(report)
    assert len(packets) >= 40
    times = [float(p["pts_time"]) for p in packets]
    keys = [float(p["pts_time"]) for p in packets if "K" in p.get("flags", "")]
    gaps = [b - a for a, b in zip(keys, keys[1:])]
    span = times[-1] - times[0]
    rate = len(times) / span
    kbps = sum(int(p["size"]) for p in packets) * 8 / 1000 / (span + 1 / rate)
    print("%.1f pictures a second, %d key pictures, widest gap %.2f s, %.0f kbit/s" % (
        rate, len(keys), max(gaps), kbps))
    assert len(keys) >= 5 and max(gaps) <= KEY_GAP_LIMIT, gaps
    assert abs(kbps - DEFAULT_KBPS) <= DEFAULT_KBPS * RATE_SHARE


LOST, STOPPED = 19, 20     # error codes of push 203: the server lost, the live given up
GIVE_UP_WITHIN = 45.0      # seconds from the loss to error 20 (the deadline is 20 s after 19)
WINDOW = 5.0               # seconds of processor time measured in each state
SETTLE = 2.0               # seconds after error 20 before its window


async def cpu_share(pid, seconds, what):
    """The processor time the process used over `seconds` of wall time, per wall second; its
    busiest threads are printed under `what`."""
    used, threads, began = cpu_seconds(pid), thread_cpu_seconds(pid), time.monotonic()
    await asyncio.sleep(seconds)
    share = (cpu_seconds(pid) - used) / (time.monotonic() - began)
    print("%s: %s" % (what, ", ".join("%s %.2f s" % t for t in busiest(threads, thread_cpu_seconds(pid)))))
    return share


def test_the_encoders_rest_once_a_lost_live_is_given_up():
    """A desktop that moves, as a live's does, so the live's encoding is what it costs."""
    with DrivenLive({"server_check": {"interval": "2"}}, own_display=True) as live:
        server = live.nginx
        pid = live.process.pid
        live.xvfb.start_painter()  # ended with the display

        async def session():
            async with Frontend.connect(live.url) as fe:
                errors = ErrorTimes(fe)
                check = await live.open(fe, 0, [server.server_info("s")])
                assert check["code"] == 1, check
                assert (await live.switch(fe, 2))[0] == 1
                assert await asyncio.to_thread(wait_until, lambda: any(
                    coded_pictures(p) >= 10 for p in server.recordings("corvanedemo")), 30)
                live_share = await cpu_share(pid, WINDOW, "live")
                await asyncio.to_thread(server.kill)
                lost = time.monotonic()
                ended = await errors.first(STOPPED, lost, lost + GIVE_UP_WITHIN)
                assert ended, "no error 20: %r" % errors.since(lost)
                await asyncio.sleep(SETTLE)
                rest_share = await cpu_share(pid, WINDOW, "after error 20")
                await live.switch(fe, 3)
                return live_share, rest_share

        live_share, rest_share = asyncio.run(asyncio.wait_for(session(), 180))
    print("processor: %.2f cores while live, %.3f after error 20 (%.1f %%)" % (
        live_share, rest_share, 100 * rest_share / live_share))
    assert rest_share < live_share / 10


def test_rates_read_zero_from_the_first_push_after_a_stop():
    with DrivenLive() as live:
        server = live.nginx

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, [server.server_info("s")])
                assert check["code"] == 1, check
                assert (await live.switch(fe, 2))[0] == 1
                rates = {}
                for _ in range(20):
                    rates = (await fe.expect_new(202))["data"]
                    if rates["fps"] > 0 and rates["codeRate"] > 0:
                        break
                assert rates["fps"] > 0 and rates["codeRate"] > 0, rates
                assert (await live.switch(fe, 3))[0] == 1
                after = [(await fe.expect_new(202))["data"] for _ in range(2)]
                return rates, after

        live_rates, after = asyncio.run(asyncio.wait_for(session(), 120))
    print("while live: %r; the first pushes after the stop: %r" % (live_rates, after))
    assert [(a["fps"], a["codeRate"]) for a in after] == [(0, 0.0)] * 2
