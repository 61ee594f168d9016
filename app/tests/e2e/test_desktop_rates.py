"""The desktop's live keeps 25 pictures a second whatever the screen shows, with the real program,
a local nginx-rtmp and Xvfb, and the ffmpeg CLI (x11grab at 25, the program's x264 settings)
publishing the same screen to the same server in the same run.

The painter numbers every picture it puts on the screen and changes its rate by the table of
harness/desktop_rates.py (still; 10, 15, 24 a second; 25 a second at four phases, one of which
lies close to any capture's grab instants; 30, 50, 60 a second), then holds one picture while the
camera, switched on, shows its preview window on it. Both recordings are read back by their
numbers and stamps: per screen the pictures a second, the steps between stamps over 1.5 periods,
the numbers that came twice and those that never came. scripts/bench-desktop --rates is the
long form, in rounds, on processors shared with busy loops.
"""
import asyncio
import os

from harness.desktop_rates import PEER, X11grab, paint, read, report
from harness.frontend import Frontend
from harness.live_session import DrivenLive

# The asked rate, kept on every screen: a picture lost or gained in a screen's 3.3 s is 0.3.
MIN_RATE = 24.6
MAX_RATE = 25.4


def test_the_live_keeps_the_asked_rate_whatever_the_screen_shows(tmp_path):
    times_path = str(tmp_path / "painted.txt")
    with DrivenLive(camera=False, desktop=True, microphone=False, own_display=True) as live:
        xvfb = live.xvfb
        peer = live.own(X11grab(xvfb.display, live.nginx.rtmp_url(PEER), xvfb.environ()))

        async def session():
            async with Frontend.connect(live.url) as fe:
                fe.start_heartbeat()
                await live.begin(fe)
                pushes = await paint(live, fe, times_path)
                assert (await live.switch(fe, 3))[0] == 1
                return pushes

        pushes = asyncio.run(asyncio.wait_for(session(), 240))
        peer.close()
        results = read(live.nginx, times_path, pushes)
    print("load %.1f\n%s" % (os.getloadavg()[0], report(results)))
    for screen, ours, theirs, _ in results:
        assert ours.pictures > 0, "no pictures of %s" % screen.label
        assert MIN_RATE <= ours.rate <= MAX_RATE, (screen.label, str(ours))
        # The ffmpeg CLI stamps its pictures on its own grid; a capture thread woken some 20 ms
        # late on a loaded machine makes one step longer.
        assert ours.over <= theirs.over + 1, (screen.label, str(ours), str(theirs))
        # A screen at the capture's rate whose changes come closer to the grab instants than
        # before may cost one repeat and one skip before the grid moves away from them.
        again = 1 if screen.rate == 25 else 0
        if 0 < screen.rate <= 25:
            assert ours.never <= theirs.never + again, (screen.label, str(ours), str(theirs))
        if screen.rate >= 25:
            assert ours.twice <= theirs.twice + again, (screen.label, str(ours), str(theirs))
