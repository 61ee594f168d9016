"""A live as the viewers of an edge see it: the real program publishes to nginx-rtmp A, the
ingest, which relays every publication as it comes (push) to nginx-rtmp B, the edge, where
viewers play it over RTMP and HLS (hls.js in headless chromium). Beside it, in the same run, the
ffmpeg CLI publishes the same desktop through the same chain. A relay joins a session only once
its own publication at the edge stands, a fraction of a second after the session's, and the
edge hands it pictures from the next key picture on: every session, the first and each one
after a pause, must reach the edge whole.

Measured per session and stream: the video the edge recorded against the ingest's, how the
edge's first HLS segment begins and when it is listed, the segment lengths at both servers, and
from each start to the first new picture in hls.js at the edge, and for the program at the
ingest too."""
import asyncio
import os
import statistics
import tempfile
import time

from harness.barcode_painter import read_painted, start_barcode_painter
from harness.browser import Chromium
from harness.flv_follow import parse_tags
from harness.frontend import Frontend
from harness.hls_viewer import (FfmpegPeer, HlsPage, PlaylistWatch, figures, percentile,
                                segment_start, serve_viewer)
from harness.live_session import LIVE_ID, DrivenLive, rtmp_server
from harness.nginx import Nginx

PEER = "peer"
RESUMES = 3
ON_AIR = 10.0       # seconds each session runs at least
PAUSE = 4.0
RESUME_WAIT = 12.0  # seconds a resume may take to show in the page before it counts as that long
# Seconds of video a session may have at the edge less than at the ingest: a session that the
# relay joins after its first key picture loses the 2 s to the next one.
EDGE_LOSS = 0.2
# Bounds with room for a loaded machine; the figures printed are what the run measured. The
# segmenters cut 2 s segments at key pictures. A key picture the segmenter skips makes a segment
# of two periods; under load a picture may come late, and the segment it ends is that much
# longer: one in a run is let through, the rest are bounded by the peer's tail too.
SEGMENT_P50 = 2.2
SEGMENT_LONG = 2.3
SKIPPED_CUT = 3.5
# s, the median of the starts at the edge's page: against the same stream at the ingest's (the
# relay costs the viewer nothing) and against the peer's. The program's timeline holds each pause
# (a player that stays sees its stamps as time), so hls.js meets a hole in the media time and
# jumps it after a stall of its own, up to some 2 s more than for the peer, whose stamps start
# again from 0 with a discontinuity.
OVER_INGEST = 1.0
OVER_PEER = 2.5
LISTED_OVER_PEER = 1.0  # s, from a start to its first segment's listing at the edge, each start


def video_seconds(path):
    """Seconds from the first to the last picture of the FLV recording at `path`."""
    with open(path, "rb") as f:
        tags = []
        parse_tags(f.read(), 13, 0, tags)
    stamps = [t.dts for t in tags if t.kind == "video" and not t.header]
    return (stamps[-1] - stamps[0]) / 1000 if stamps else 0.0


def test_every_session_reaches_the_edge_behind_a_relay_whole():
    with tempfile.TemporaryDirectory(prefix="corvane-relay-") as scratch, \
            DrivenLive({"server_check": {"interval": "2"}}, own_display=True, hls=True) as live:
        edge = live.nginx
        ingest = live.own(Nginx(hls=True, push_to=edge).start())
        serve_viewer(edge)
        times_path = os.path.join(scratch, "painted.txt")
        start_barcode_painter(live.xvfb, times_path)
        peer = live.own(FfmpegPeer(live.xvfb, ingest.rtmp_url(PEER), timed_keys=True))
        watches = {}
        for label, server in (("ingest", ingest), ("edge", edge)):
            keep = os.path.join(scratch, label)
            os.makedirs(keep)
            watches[label] = live.own(PlaylistWatch(server, [LIVE_ID, PEER], keep=keep).start())
        browser = live.own(Chromium(1280, 800).start())
        page = HlsPage(browser, edge)
        starts = []
        viewers = {}

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, [rtmp_server("ingest", ingest.rtmp_port,
                                                            ingest.http_port)])
                assert check["code"] == 1, check
                await fe.send(116, {"enable": 0})  # the desktop alone: its barcode stays whole
                await fe.expect(116)
                viewers["program"] = await asyncio.to_thread(page.add, LIVE_ID)
                viewers["ffmpeg"] = await asyncio.to_thread(page.add, PEER)
                viewers["program at the ingest"] = await asyncio.to_thread(page.add, LIVE_ID,
                                                                           ingest)
                for n in range(RESUMES + 1):
                    for server in (ingest, edge):
                        for name in (LIVE_ID, PEER):
                            await asyncio.to_thread(server.await_own_recording, name)
                    code, _ = await live.switch(fe, 2)
                    assert code == 1, live.installation.log_tail()
                    peer.start()
                    began = time.monotonic_ns()
                    starts.append(began)
                    deadline = time.monotonic() + RESUME_WAIT
                    while time.monotonic() < deadline and not all(
                            v.first_painted_after(read_painted(times_path), began)
                            for v in viewers.values()):
                        await asyncio.sleep(0.2)
                    await asyncio.sleep(max(0.0, began / 1e9 + ON_AIR - time.monotonic()))
                    assert (await live.switch(fe, 3))[0] == 1
                    peer.stop()
                    await asyncio.sleep(PAUSE)
                await fe.send(110, {"state": 4})
                await asyncio.wait_for(fe.closed.wait(), 30)

        asyncio.run(asyncio.wait_for(session(), (RESUMES + 1) * (RESUME_WAIT + PAUSE + 30) + 120))
        for watch in watches.values():
            watch.close()
        painted = read_painted(times_path)
        sessions = {}  # (server, name) -> video seconds of each session
        for label, server in (("ingest", ingest), ("edge", edge)):
            for name in (LIVE_ID, PEER):
                sessions[(label, name)] = [video_seconds(p) for p in server.recordings(name)]
        first_segments = {}  # (server, name) -> [(EXTINF, video, key first, sound ahead)]
        listed = {}          # (server, name) -> [s from each start to its first segment's listing]
        segments = {}
        for label, watch in watches.items():
            for name in (LIVE_ID, PEER):
                first_segments[(label, name)], listed[(label, name)] = [], []
                for began in starts:
                    path, duration, seen = watch.first_after(name, began)
                    first_segments[(label, name)].append(
                        (duration,) + (segment_start(path) if path else (None, None, None)))
                    listed[(label, name)].append((seen - began) / 1e9 if seen else float("inf"))
                segments[(label, name)] = watch.durations(name)
        resumes = {name: [] for name in viewers}
        for began in starts:
            for name, viewer in viewers.items():
                shown = viewer.first_painted_after(painted, began)
                resumes[name].append(RESUME_WAIT if shown is None else (shown - began) / 1e9)
        states = {name: viewer.state() for name, viewer in viewers.items()}

    for name, label in ((LIVE_ID, "program"), (PEER, "ffmpeg")):
        print("%s: video of each session at the ingest %s, at the edge %s" % (label, " ".join(
            "%.2f" % s for s in sessions[("ingest", name)]), " ".join(
            "%.2f" % s for s in sessions[("edge", name)])))
        for server in ("ingest", "edge"):
            print("%s at the %s: segments %s; each session's first (EXTINF, video, key first, "
                  "sound ahead) %s, listed %s s after the start" % (
                      label, server, figures(segments[(server, name)]),
                      first_segments[(server, name)],
                      " ".join("%.2f" % v for v in listed[(server, name)])))
    for name, values in resumes.items():
        print("%s: first new picture in the page after each start in %s s" % (
            name, " ".join("%.2f" % v for v in values)))
    print("viewers (reloads, unread pictures, last errors, hls.js): %r" % states)

    program_ingest, program_edge = sessions[("ingest", LIVE_ID)], sessions[("edge", LIVE_ID)]
    assert len(program_ingest) == len(program_edge) == RESUMES + 1, sessions
    for at_ingest, at_edge in zip(program_ingest, program_edge):
        assert at_ingest - at_edge <= EDGE_LOSS, (program_ingest, program_edge)
    for duration, video, key_first, _ in first_segments[("edge", LIVE_ID)]:
        assert video and key_first, first_segments[("edge", LIVE_ID)]
    for ours, theirs in zip(listed[("edge", LIVE_ID)], listed[("edge", PEER)]):
        assert ours <= theirs + LISTED_OVER_PEER, listed
    assert max(resumes["program"]) < RESUME_WAIT, resumes
    program = statistics.median(resumes["program"])
    assert program <= statistics.median(resumes["program at the ingest"]) + OVER_INGEST, resumes
    assert program <= statistics.median(resumes["ffmpeg"]) + OVER_PEER, resumes
    for server in ("ingest", "edge"):
        ours, theirs = segments[(server, LIVE_ID)], segments[(server, PEER)]
        assert len(ours) >= 10, segments
        assert percentile(ours, 0.5) <= SEGMENT_P50, (server, ours)
        assert max(ours) < SKIPPED_CUT, (server, ours)
        long = max(SEGMENT_LONG, percentile(theirs, 0.95))
        assert sum(1 for d in ours if d > long) <= 1, (server, ours)
