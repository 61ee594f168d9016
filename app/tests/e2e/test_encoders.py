"""The encoders against a real server, with the real program, a local nginx-rtmp, Xvfb and a
private PulseAudio: key pictures 2 s apart (at most a picture more) and the quality's bit rate
whatever rate the pictures come at (the 15 fps camera, the still picture at 5 a second), and the
encoders at rest whenever no live runs: before the first start, after the front end's pause, once
a lost live is given up, and after a start that no server takes."""
import asyncio
import time

import pytest

from harness.frontend import Frontend
from harness.live_session import DrivenLive, ErrorTimes, LiveSession
from harness.nginx import coded_pictures, wait_until
from harness.process_cpu import busiest, cpu_seconds, thread_cpu_seconds, threads_seconds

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


# Error codes of push 203: the server lost, the live given up, a start no server can take.
LOST, STOPPED, NETWORK = 19, 20, 81
GIVE_UP_WITHIN = 45.0      # seconds from the loss to error 20 (the deadline is 20 s after 19)
WINDOW = 5.0               # seconds of processor time measured in each state
SETTLE = 2.0               # seconds after error 20 before its window


ENCODE_THREADS = ("EncodeVideo", "EncodeAudio")


async def cpu_share(pid, seconds, what):
    """(whole process, {encode thread: share}): the processor time each used over `seconds` of
    wall time, per wall second; the busiest threads are printed under `what`. The encode
    threads' own time is what a rest saves: the process's also holds the captures, whose cost
    does not change with the live's and grows with the machine's load."""
    used, threads, began = cpu_seconds(pid), thread_cpu_seconds(pid), time.monotonic()
    await asyncio.sleep(seconds)
    after = thread_cpu_seconds(pid)
    wall = time.monotonic() - began
    print("%s: %s" % (what, ", ".join("%s %.2f s" % t for t in busiest(threads, after))))
    encoding = {name: threads_seconds(threads, after, (name,)) / wall for name in ENCODE_THREADS}
    return (cpu_seconds(pid) - used) / wall, encoding


def encode_threads(share):
    return sum(share[1].values())


REST_WINDOW = 8.0          # seconds of each encode thread's time in each state of the rest test


def test_each_encoder_rests_before_the_first_start_and_after_a_pause():
    """With the sources on and their sound and pictures flowing, neither encoder works while no
    live runs: each encode thread takes under a tenth of its own live share before the first
    start and after the front end's pause."""
    with DrivenLive(own_display=True) as live:
        server = live.nginx
        pid = live.process.pid
        live.xvfb.start_painter()  # ended with the display

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, [server.server_info("s")])
                assert check["code"] == 1, check
                await asyncio.sleep(SETTLE)
                before = await cpu_share(pid, REST_WINDOW, "before the first start")
                assert (await live.switch(fe, 2))[0] == 1
                assert await asyncio.to_thread(wait_until, lambda: any(
                    coded_pictures(p) >= 10 for p in server.recordings("corvanedemo")), 30)
                live_share = await cpu_share(pid, REST_WINDOW, "live")
                assert (await live.switch(fe, 3))[0] == 1
                await asyncio.sleep(SETTLE)
                paused = await cpu_share(pid, REST_WINDOW, "after the pause")
                return before, live_share, paused

        before, live_share, paused = asyncio.run(asyncio.wait_for(session(), 180))
    for name in ENCODE_THREADS:
        print("%s: %.4f cores before the first start (%.1f %%), %.4f while live, %.4f after the "
              "pause (%.1f %%)" % (
                  name, before[1][name], 100 * before[1][name] / max(live_share[1][name], 1e-9),
                  live_share[1][name], paused[1][name],
                  100 * paused[1][name] / max(live_share[1][name], 1e-9)))
    for name in ENCODE_THREADS:
        share = live_share[1][name]
        assert share > 0, "%s took no time while live" % name
        assert before[1][name] < share / 10, "%s worked before the first start" % name
        assert paused[1][name] < share / 10, "%s worked after the pause" % name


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
                # No server answers now: the start is refused, and the encoders stay at rest.
                asked = time.monotonic()
                refused = await live.switch(fe, 2)
                told = await errors.first(NETWORK, asked, asked + 10)
                await asyncio.sleep(SETTLE)
                refused_share = await cpu_share(pid, WINDOW, "after a refused start")
                await live.switch(fe, 3)
                return live_share, rest_share, refused[0], told, refused_share

        live_share, rest_share, refused, told, refused_share = asyncio.run(
            asyncio.wait_for(session(), 180))
    live_encoding, rest_encoding, refused_encoding = (
        encode_threads(share) for share in (live_share, rest_share, refused_share))
    print("processor: %.2f cores while live, %.3f after error 20, %.3f after a refused start; "
          "encode threads %.3f cores while live, %.4f after error 20 (%.1f %%), %.4f after the "
          "refused start (%.1f %%)" % (
              live_share[0], rest_share[0], refused_share[0], live_encoding, rest_encoding,
              100 * rest_encoding / live_encoding, refused_encoding,
              100 * refused_encoding / live_encoding))
    assert live_encoding > 0, "the encode threads took no time while live"
    assert rest_encoding < live_encoding / 10
    assert refused == 0 and told, "the start with no server answered %s, error 81 %s" % (
        refused, "came" if told else "did not come")
    assert refused_encoding < live_encoding / 10, "a refused start woke the encoders"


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
