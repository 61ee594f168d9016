"""What the program loads and when it lets a front end in, with the real program and real peers:
the camera preview shown under Xvfb (Qt on xcb) maps no GL driver and still shows the camera's
moving picture, and a front end that connects on the "listening" line is served at once."""
import asyncio
import re
import subprocess

from harness.frontend import Frontend, start_on_listening
from harness.live_session import DrivenLive
from harness.nginx import wait_until

GL_DRIVERS = ("libLLVM", "_dri.so", "libgallium")
SIZE = re.compile(r"MiniCamera Size\((\d+)\*(\d+)\)")


def mapped_gl(pid):
    with open("/proc/%d/maps" % pid) as f:
        return sorted({line.split()[-1] for line in f
                       if any(driver in line for driver in GL_DRIVERS)})


def region_grey(display, width, height, x, y):
    """The grey levels of a screen region, as bytes (ImageMagick's import of the root window)."""
    return subprocess.run(
        ["import", "-display", display, "-window", "root", "-crop",
         "%dx%d+%d+%d" % (width, height, x, y), "-depth", "8", "gray:-"],
        check=True, capture_output=True, timeout=30).stdout


def test_camera_preview_shown_maps_no_gl_driver_and_shows_the_moving_camera():
    # A display of its own, in which the preview window's place is known.
    with DrivenLive(own_display=True) as live:
        async def session():
            async with Frontend.connect(live.url) as fe:
                fe.start_heartbeat()
                await fe.send(101, {"streamServersInfo": []})
                camera = (await fe.expect(200))["data"]["cameraList"][0]
                await fe.send(112, {"id": camera["id"], "name": camera["name"]})
                await fe.expect(112)
                for type_ in (115, 116, 114):  # desktop, camera, microphone
                    await fe.send(type_, {"enable": 1})
                    await fe.expect(type_)
                await asyncio.to_thread(live.process.wait_for_log, "create d3d render success.", 30)
                line = live.process.wait_for_log("MiniCamera Size(", 10)
                width, height = map(int, SIZE.search(line.text).groups())
                region = (live.xvfb.display, width, height, 1920 - width - 50, 1080 - 430)
                await asyncio.to_thread(wait_until,
                                        lambda: len(set(region_grey(*region))) > 8, 10)
                first = region_grey(*region)
                # The camera's bars move: a later look at the window differs.
                moved = await asyncio.to_thread(
                    wait_until, lambda: region_grey(*region) != first, 10)
                return mapped_gl(live.process.pid), first, moved

        gl, first, moved = asyncio.run(asyncio.wait_for(session(), 120))
    assert gl == [], gl
    assert len(set(first)) > 8, "the preview shows no picture"
    assert moved, "the preview's picture does not move"


def test_front_end_connecting_on_the_listening_line_is_served_at_its_first_try():
    owned = []
    try:
        _, process, url, _ = start_on_listening({"QT_QPA_PLATFORM": "offscreen"}, owned)

        async def first_try():
            async with Frontend.connect(url, retry_for=0) as fe:
                await fe.send(1, {})
                return await fe.expect(1, timeout=10)

        reply = asyncio.run(asyncio.wait_for(first_try(), 30))
        assert reply["code"] == 1, reply
        assert process.running()
    finally:
        for thing in reversed(owned):
            thing.close()
