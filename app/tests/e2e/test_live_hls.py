"""The live as its viewers see it over HLS: the real program streams a desktop that paints its
picture number (barcode_painter.py) to nginx-rtmp, which cuts 2 s HLS segments at key pictures,
and hls.js in headless chromium plays it, reading each picture's number back in the page. Beside
it, in the same run, the ffmpeg CLI publishes the same desktop to the same server. Measured per
stream: segment lengths, the latency screen -> page, the lag of a viewer who joins later, and the
time from a resume (after a 4 s pause; the peer stopped and started at the same moments) to the
first new picture on the page.

CORVANE_HLS_LONG=1 runs the long form: joiners at 30, 45 and 60 s and more pauses."""
import asyncio
import os
import tempfile
import time

from harness.barcode_painter import read_painted, start_barcode_painter
from harness.browser import Chromium
from harness.frontend import Frontend
from harness.hls_viewer import FfmpegPeer, HlsPage, PlaylistWatch, percentile, serve_viewer
from harness.live_session import LIVE_ID, DrivenLive

LONG = bool(os.environ.get("CORVANE_HLS_LONG"))
PEER = "peer"
JOINS = (30, 45, 60) if LONG else (20,)   # seconds into the live a viewer joins
SETTLED = 8.0       # seconds a joiner plays before its lag is read, over the next WINDOW
WINDOW = 6.0
PAUSES = 6 if LONG else 3
PAUSE = 4.0         # seconds between the pause and the resume
RESUME_WAIT = 12.0  # seconds a resume may take before it counts as that long
# Bounds, with room for the sanitizer build on a loaded machine; the figures printed are what
# the run measured.
# s; the segmenter cuts 2 s segments at key pictures: one that skips an early key picture makes
# a segment of 4. Under load the pictures themselves come late, the peer's as much, so the tail
# is bounded by the peer's too.
SEGMENT_P50 = 2.2
SEGMENT_P95 = 2.3
LATENCY_OVER_PEER = 1.0    # s, p50 of the program's viewer less the peer's
# s, p50 of a joiner less the peer's joiner's over the same window: where a joiner lands depends
# on how far the segment being written has come, so the two may differ by up to a segment.
JOINER_LAG = 2.5
# s, p50. The program's timeline holds the pause (a player that stays sees its stamps as time),
# so after a resume hls.js meets a hole in the media time and jumps it after a stall of its own,
# up to some 2 s more than for the peer, whose stamps start again from 0 with a discontinuity.
RESUME_OVER_PEER = 2.5
# Each resume must be seen (within RESUME_WAIT); when the page picks the new segment up is
# hls.js's own choice, which under load varies by seconds for both streams, so single resumes
# are not bounded tighter.


def ns(seconds):
    return int(seconds * 1e9)


def figures(values):
    return "p50 %.2f s, p95 %.2f s (%d)" % (percentile(values, 0.5), percentile(values, 0.95),
                                             len(values))


def test_viewers_over_hls_see_the_live_as_close_as_the_ffmpeg_clis():
    with tempfile.TemporaryDirectory(prefix="corvane-hls-") as scratch, \
            DrivenLive({"server_check": {"interval": "2"}}, own_display=True, hls=True) as live:
        server = live.nginx
        serve_viewer(server)
        times_path = os.path.join(scratch, "painted.txt")
        start_barcode_painter(live.xvfb, times_path)
        peer = live.own(FfmpegPeer(live.xvfb, server.rtmp_url(PEER)))
        watch = live.own(PlaylistWatch(server, [LIVE_ID, PEER]).start())
        browser = live.own(Chromium(1280, 800).start())
        marks = {}
        viewers = {}

        page = HlsPage(browser, server)

        def viewer_pair():
            return page.add(LIVE_ID), page.add(PEER)

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, [server.server_info("local")])
                assert check["code"] == 1, check
                await fe.send(116, {"enable": 0})  # the desktop alone: its barcode stays whole
                await fe.expect(116)
                # The first viewers wait for the playlists, so each starts at its first segment.
                viewers["first"] = await asyncio.to_thread(viewer_pair)
                assert (await live.switch(fe, 2))[0] == 1, live.installation.log_tail()
                peer.start()
                marks["live"] = time.monotonic_ns()
                for at in JOINS:
                    await asyncio.sleep(max(0.0, marks["live"] / 1e9 + at - time.monotonic()))
                    viewers["joiner %d s" % at] = await asyncio.to_thread(viewer_pair)
                await asyncio.sleep(SETTLED + WINDOW)
                marks["pauses"] = time.monotonic_ns()
                marks["resumes"] = []
                for _ in range(PAUSES):
                    code, _ = await live.switch(fe, 3)
                    assert code == 1
                    peer.stop()
                    await asyncio.sleep(PAUSE)
                    code, _ = await live.switch(fe, 2)
                    assert code == 1
                    peer.start()
                    resumed = time.monotonic_ns()
                    marks["resumes"].append(resumed)
                    painted = read_painted(times_path)
                    first = viewers["first"]
                    deadline = time.monotonic() + RESUME_WAIT
                    while time.monotonic() < deadline and not all(
                            v.first_painted_after(painted, resumed) for v in first):
                        await asyncio.sleep(0.2)
                        painted = read_painted(times_path)
                    await asyncio.sleep(1.0)
                await live.switch(fe, 3)
                await fe.send(110, {"state": 4})
                await asyncio.wait_for(fe.closed.wait(), 30)

        total = max(JOINS) + SETTLED + WINDOW + PAUSES * (PAUSE + RESUME_WAIT + 4) + 120
        asyncio.run(asyncio.wait_for(session(), total))
        painted = read_painted(times_path)
        program, ffmpeg = viewers["first"]
        resumes = {"program": [], "ffmpeg": []}
        listed = {LIVE_ID: [], PEER: []}  # seconds from a resume to its first segment's listing
        for resumed in marks["resumes"]:
            for name in listed:
                after = [at for at, _ in watch.segments[name].values() if at > resumed]
                listed[name].append((min(after) - resumed) / 1e9 if after else float("nan"))
            for name, viewer in (("program", program), ("ffmpeg", ffmpeg)):
                shown = viewer.first_painted_after(painted, resumed)
                resumes[name].append(RESUME_WAIT if shown is None else (shown - resumed) / 1e9)
        # Segments and latency of the steady live, from 4 s in to the first pause.
        steady = (marks["live"] + ns(4), marks["pauses"])
        segments = {name: watch.durations(name, *steady) for name in (LIVE_ID, PEER)}
        latency = {"program": program.latencies(painted, ns(JOINS[0]) + marks["live"], steady[1]),
                   "ffmpeg": ffmpeg.latencies(painted, ns(JOINS[0]) + marks["live"], steady[1])}
        lags = {}
        for at in JOINS:
            window = (marks["live"] + ns(at + SETTLED), marks["live"] + ns(at + SETTLED + WINDOW))
            for name, first, joiner in (("program", program, viewers["joiner %d s" % at][0]),
                                        ("ffmpeg", ffmpeg, viewers["joiner %d s" % at][1])):
                lags[(name, at)] = (percentile(joiner.latencies(painted, *window), 0.5),
                                    percentile(first.latencies(painted, *window), 0.5))
        hls_states = {name: (a.state(), b.state()) for name, (a, b) in viewers.items()}

    print("segments: program %s, ffmpeg %s" % (figures(segments[LIVE_ID]), figures(segments[PEER])))
    print("program segments: %s" % " ".join("%.2f" % d for d in segments[LIVE_ID]))
    print("latency in the page: program %s; ffmpeg %s" % (figures(latency["program"]),
                                                           figures(latency["ffmpeg"])))
    for (name, at), (joiner, first) in sorted(lags.items()):
        print("%s: joiner at %d s %.2f s behind live, the first viewer %.2f s"
              % (name, at, joiner, first))
    for name, values in resumes.items():
        print("%s: first new picture after a resume in %s; %s" % (
            name, " ".join("%.2f" % v for v in values), figures(values)))
    print("first segment after a resume listed in: program %s; ffmpeg %s" % (
        " ".join("%.2f" % v for v in listed[LIVE_ID]), " ".join("%.2f" % v for v in listed[PEER])))
    print("viewers (reloads, unread pictures, last errors, hls.js): %r" % hls_states)

    assert len(segments[LIVE_ID]) >= 5, segments
    assert percentile(segments[LIVE_ID], 0.5) <= SEGMENT_P50, segments[LIVE_ID]
    assert percentile(segments[LIVE_ID], 0.95) <= max(SEGMENT_P95, percentile(segments[PEER], 0.95)), (
        segments)
    assert len(latency["program"]) >= 50 and len(latency["ffmpeg"]) >= 50, hls_states
    assert (percentile(latency["program"], 0.5)
            <= percentile(latency["ffmpeg"], 0.5) + LATENCY_OVER_PEER), (
        figures(latency["program"]), figures(latency["ffmpeg"]))
    # hls.js starts a joiner three target durations behind the playlist's end, and a viewer
    # there from the start at the first segment: against the peer's joiner, then.
    for at in JOINS:
        joiner, peer_joiner = lags[("program", at)][0], lags[("ffmpeg", at)][0]
        assert joiner <= peer_joiner + JOINER_LAG, (at, joiner, peer_joiner)
    assert max(resumes["program"]) < RESUME_WAIT, resumes
    assert (percentile(resumes["program"], 0.5)
            <= percentile(resumes["ffmpeg"], 0.5) + RESUME_OVER_PEER), resumes
