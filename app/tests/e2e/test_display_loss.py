"""The X server killed under the running program, or its display's forwarder cut: it ends in order
with its stated status, with one log line naming the display, the desktop's capture error pushed to
the front end and the live stopped; no signal ends it (a write into the cut connection fails, and
raises SIGPIPE) and the crash plug-in, armed, writes no report."""
import asyncio
import contextlib
import os
import re
import time

import pytest

from harness.corvane import build_dir
from harness.display_forwarder import DisplayForwarder
from harness.frontend import Frontend, start_linked
from harness.live_session import LIVE_ID, LiveSession
from harness.nginx import probe
from harness.xvfb import Xvfb

EXIT_DISPLAY_LOST = 74
DESKTOP_CAPTURE_ERROR = 15
CRASH = os.path.join(build_dir(), "bin", "coreSystem", "Crash_vsystem.dll")


def armed_crash_plugin(root):
    """Installation arguments that arm the crash plug-in with its reports under `root`."""
    folder = os.path.join(root, "crash")
    return folder, {"settings": {"peldo": {"appid": "display-loss"}, "crash": {"path": folder}},
                    "plugins": {"coreSystem": [CRASH]}}


async def kill_display_and_watch(xvfb, process, timeout=20.0):
    """Kills the X server by its pid; returns the seconds until the program ended."""
    async def lose():
        xvfb.kill()
    return await lose_display_and_watch(lose, process, timeout)


async def cut_display_and_watch(forwarder, process, timeout=20.0):
    """Cuts the display's forwarder, so that the program's next writes fail while its readers
    see no end yet (the desktop capture writes within a picture's time), then ends the
    connections; returns the seconds from the cut until the program ended."""
    async def lose():
        forwarder.cut()
        await asyncio.sleep(0.3)
        forwarder.close()
    return await lose_display_and_watch(lose, process, timeout)


async def lose_display_and_watch(lose, process, timeout):
    lost = time.monotonic()
    await lose()
    while process.running():
        if time.monotonic() - lost > timeout:
            raise AssertionError("still running %.0f s after the display went" % timeout)
        await asyncio.sleep(0.05)
    return time.monotonic() - lost


def check_end(installation, process, fe, display, crash_folder, seconds):
    code = process.wait(timeout=5)
    assert code == EXIT_DISPLAY_LOST, (code, installation.log_tail(), process.output()[-2000:])
    name = re.compile(r"(?<![\w:.])%s(?![\w.])" % re.escape(display))  # ":1", not ":10" or "1:12"
    naming = [line for line in installation.log_texts() if name.search(line)]
    # One line of the loss. The desktop capture says that it cannot open the display each time it
    # tries again: at once when its size check met the loss, then each second until the end.
    lost = [line for line in naming if "lost" in line]
    assert len(lost) == 1 and len(naming) - len(lost) <= 1 + int(seconds), naming
    assert all("lost" in line or "cannot open display" in line for line in naming), naming
    errors = [e["data"] for e in fe.of_type(203)]
    assert [e["errorCode"] for e in errors] == [DESKTOP_CAPTURE_ERROR], errors
    assert errors[0]["errorMsg"], errors
    # The armed plug-in made its folder at the start; a crash would have left its report there.
    assert os.path.isdir(crash_folder)
    assert os.listdir(crash_folder) == []
    print("ended %.2f s after the display" % seconds)


@pytest.mark.parametrize("platform", ["xcb", "offscreen"])
def test_a_bare_program_ends_in_order_when_its_display_is_killed(tmp_path, platform):
    owned = []
    try:
        xvfb = Xvfb(1280, 720).start()
        owned.append(xvfb)
        crash_folder, arming = armed_crash_plugin(str(tmp_path))
        env = {"DISPLAY": xvfb.display, "QT_QPA_PLATFORM": platform, "VOXA_SYNTHETIC_CAMERAS": "1"}
        installation, process, url = start_linked(env, owned, **arming)

        async def run():
            async with Frontend.connect(url) as fe:
                fe.start_heartbeat()
                await fe.send(1, {})
                await fe.expect(1)
                seconds = await kill_display_and_watch(xvfb, process)
                await asyncio.wait_for(fe.closed.wait(), 10)
                return fe, seconds

        fe, seconds = asyncio.run(run())
        check_end(installation, process, fe, xvfb.display, crash_folder, seconds)
    finally:
        for peer in reversed(owned):
            peer.close()


@pytest.mark.parametrize("loss", ["killed", "cut"])
def test_a_live_ends_in_order_with_its_stream_closed_when_the_display_goes(tmp_path, monkeypatch,
                                                                           loss):
    crash_folder, arming = armed_crash_plugin(str(tmp_path))
    with contextlib.ExitStack() as owned:
        if loss == "cut":
            xvfb = owned.enter_context(Xvfb(1920, 1080))
            forwarder = owned.enter_context(DisplayForwarder(xvfb.display))
            monkeypatch.setenv("DISPLAY", forwarder.display)
        live = owned.enter_context(LiveSession(own_display=loss == "killed", **arming))
        display = forwarder.display if loss == "cut" else live.xvfb.display

        async def run():
            async with Frontend.connect(live.url) as fe:
                fe.start_heartbeat()
                await live.begin(fe)
                await asyncio.sleep(4)
                assert live.nginx.publishers() == [LIVE_ID]
                if loss == "cut":
                    seconds = await cut_display_and_watch(forwarder, live.process)
                else:
                    seconds = await kill_display_and_watch(live.xvfb, live.process)
                await asyncio.wait_for(fe.closed.wait(), 10)
                return fe, seconds

        fe, seconds = asyncio.run(run())
        check_end(live.installation, live.process, fe, display, crash_folder, seconds)
        # The live was stopped before the end: the publisher closed its stream, and what the
        # server recorded up to the loss is whole.
        assert "now rtmp publisher stoped." in live.installation.log_texts()
        assert live.nginx.publishers() == []
        recording = live.nginx.recordings(LIVE_ID)[-1]
        streams = {s["codec_type"] for s in probe(recording).get("streams", [])}
        assert streams == {"video", "audio"}, streams
