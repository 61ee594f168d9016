"""Every picture a live loses between capture and server is told to the front end, with the real
program, a local nginx-rtmp, Xvfb and a private PulseAudio: the program is confined to one CPU
that busy loops share at its own nice level, as on a machine busy with other work, so that its
encoder falls behind and pictures are dropped; the pictures missing at the server and the count
that push 202 tells must agree, and push 202 tells the lighter settings the encoder took.

The live streams the synthetic camera, which numbers every picture it delivers (a barcode across
the top of each, read back from the server's recording): each number missing there is a picture
lost after capture. A painted desktop would also count the pictures its capture never took, which
the program cannot know of."""
import asyncio
import statistics
import time

from harness.barcode_painter import read_picture_numbers
from harness.contention import BusyLoops, confine, spare_cpu
from harness.frontend import Frontend
from harness.live_session import LIVE_ID, DrivenLive
from harness.nginx import coded_pictures, until

# Busy loops on the program's one CPU. Enough that an encoder of several threads, which the
# scheduler gives a share per thread, still falls behind.
LOOPS = 12
LIVE_SECONDS = 20.0  # under contention
# Then the live goes on with the CPU to itself, so that no picture is lost after the last one that
# reaches the server: the recording could not show that loss.
CATCH_UP_SECONDS = 3.0
MIN_LOST = 20        # below this the contention did not bite and the test would prove nothing
AGREE_WITHIN = 2


def told_lost(push):
    """The pictures push 202 tells lost: before the stream and, for a slow server, in it."""
    data = push["data"]
    return data.get("encoderDroppedPictures", 0) + data.get("droppedPictures", 0)


def missing_numbers(numbers):
    """The picture numbers between the first and the last that reached the server but not it."""
    seen = set(numbers)
    return [n for n in range(min(seen), max(seen) + 1) if n not in seen]


def test_the_pictures_missing_at_the_server_are_the_pictures_told_lost():
    with DrivenLive(desktop=False, camera=True, microphone=True) as live:
        server = live.nginx
        cpus = spare_cpu()
        busy = live.own(BusyLoops(cpus, LOOPS))

        async def session():
            async with Frontend.connect(live.url) as fe:
                fe.start_heartbeat()
                # Before the camera opens, so that the encoder's threads are made confined.
                confine(live.process.pid, cpus)
                await live.begin(fe)
                # The loops begin once pictures reach the server: one lost before the first that
                # arrives is told but cannot be seen missing.
                assert await until(lambda: any(coded_pictures(p) for p in server.recordings(LIVE_ID)),
                                   timeout=30), "no picture at the server"
                busy.start()
                await asyncio.sleep(LIVE_SECONDS / 2)
                midway = told_lost(fe.of_type(202)[-1])
                await asyncio.sleep(LIVE_SECONDS / 2)
                busy.stop()
                await asyncio.sleep(CATCH_UP_SECONDS)
                assert (await live.switch(fe, 3))[0] == 1
                # The counts up to the live's end reach the pushes that follow the stop.
                ended = [await fe.expect_new(202, timeout=5) for _ in range(2)]
                rates = [p["data"]["fps"] for p in fe.of_type(202) if p["data"]["fps"] > 0]
                steps = [p["data"].get("encoderStep") for p in fe.of_type(202)]
                return midway, told_lost(ended[-1]), rates, steps

        midway, told, rates, steps = asyncio.run(asyncio.wait_for(session(), 240))
        recording = server.recordings(LIVE_ID)[-1]
        pictures = read_picture_numbers(recording)
    numbers = [n for _, n in pictures if n is not None]
    unread = len(pictures) - len(numbers)
    assert numbers, "no picture number read from %s" % recording
    missing = missing_numbers(numbers)
    span = (pictures[-1][0] - pictures[0][0]) / 1000 or 1.0
    print("%d pictures at the server over %.1f s (%.1f a second), numbers %d to %d (%d unread): "
          "%d missing; told lost: %d (%d halfway); pushed fps median %s, lowest %s; encoder's "
          "light steps told: %s" % (
              len(pictures), span, len(pictures) / span, min(numbers), max(numbers), unread,
              len(missing), told, midway, statistics.median(rates) if rates else None,
              min(rates) if rates else None, sorted(set(steps))))
    assert len(missing) >= MIN_LOST, "the contention cost only %d pictures" % len(missing)
    assert midway > 0, "nothing told while the live ran"
    assert abs(told - len(missing)) <= AGREE_WITHIN + unread, (told, len(missing))
    # Short of time, the encoder went lighter before it lost pictures, and the front end heard.
    assert max(steps) > 0, "no light step told: %s" % sorted(set(steps))
