"""Source and quality switches as the viewers see them: the real program streams a desktop that
paints its picture number (barcode_painter.py) and a synthetic camera of another size (800x600,
15 pictures a second, numbers of its own) to nginx-rtmp, which cuts 2 s HLS segments at key
pictures, played by hls.js in headless chromium; an ffmpeg player remuxes the RTMP stream at the
stream's frame rate beside it.
The live goes desktop and camera -> desktop -> camera -> both -> qualities 1, 2, 3, 0 -> neither
(the poster) -> desktop -> both: ten switches, the desktop on the screen before the first and
after the last.

Bounded: the segments that hold a switch, the stamps of the recorded stream across each change of
source and in the new source's first second, and the ffmpeg remux's complaints about its stamps.
Printed only: the pauses of the pictures in the page and its latency before the first switch and
after the last. On a loaded machine hls.js stalls for 0.7 to 2 s about once a run, and its
latency grows by as much, with the switches or without them (the same live without its switches
shows it), so a bound would test the machine, not the switches.

CORVANE_SWITCHES_KEEP=DIR keeps the recording, the segments and the remux there."""
import asyncio
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from harness.barcode_painter import read_painted, read_picture_numbers, start_barcode_painter
from harness.browser import Chromium
from harness.frontend import Frontend
from harness.hls_viewer import HlsPage, PlaylistWatch, figures, serve_viewer
from harness.live_session import LIVE_ID, DrivenLive
from harness.nginx import probe, probe_frames
from harness.xvfb import end

FIRST = 11.0   # s the desktop and camera run before the first switch
PHASE = 5.0    # s each phase between two switches runs
LAST = 7.0     # s the last phase runs
MEASURED = 4.0  # s at the end of the first and of the last phase whose latency is printed
# (name, requests): the ten switches, each a list of (type, data).
SWITCHES = [
    ("desktop only", [(116, {"enable": 0})]),
    ("camera only", [(116, {"enable": 1}), (115, {"enable": 0})]),
    ("both", [(115, {"enable": 1})]),
    ("quality 1", [(111, {"streamQuality": 1})]),
    ("quality 2", [(111, {"streamQuality": 2})]),
    ("quality 3", [(111, {"streamQuality": 3})]),
    ("quality 0", [(111, {"streamQuality": 0})]),
    # The camera first: the desktop going first would make the camera the source for a moment.
    ("neither: the poster", [(116, {"enable": 0}), (115, {"enable": 0})]),
    ("desktop from the poster", [(115, {"enable": 1})]),
    ("both", [(116, {"enable": 1})]),
]
PICTURE_MS = 40          # one picture at the stream's 25 a second
# s, the segments that hold a switch: their median; and each, below what a skipped cut makes (the
# segmenter cutting only at the new encoder's next key picture; here each switch falls about a
# second into a segment, which makes 3.0 s). On a loaded machine a picture that comes late at a
# grid point makes its segment that much longer.
SEGMENT_MEDIAN = 2.1
SKIPPED_CUT = 2.5
# ms: the program holds a new source's pictures of its first second a period apart; the first
# half of it is checked, as the first pictures of a desktop may carry no readable number and so
# be taken for the source before.
SETTLE_MS = 500
# s: a segment is listed once the key picture after it reaches the server, a little after it was
# on the screen; the segments listed within this of a switch may hold it.
LISTING_SLACK = 0.4
CAMERA_SIZE = (800, 600)
# A camera that offers that size alone, so that a switch between it and the desktop changes the
# picture's size.
CAMERAS = '[{"name": "Synthetic Camera", "id": "synthetic:0", "sizes": ["800x600"]}]'
NON_MONOTONIC = "non monotonically increasing dts"


class Remux:
    """ffmpeg playing the RTMP `url` and remuxing its video to MP4 at 25 ticks a second, the
    stream's frame rate, as a player that records does; ended by its pid."""

    def __init__(self, url, out_path):
        self.log_path = out_path + ".log"
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-rw_timeout",
                 "20000000", "-i", url, "-map", "0:v", "-c", "copy", "-f", "mp4",
                 "-video_track_timescale", "25", "-movflags", "+frag_keyframe+empty_moov", "-y",
                 out_path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                start_new_session=True)
        self.log = ""

    def close(self):
        if self.process is None:
            return
        try:
            self.process.wait(timeout=15)  # it ends with the publication
        except subprocess.TimeoutExpired:
            end(self.process)
        self.process = None
        with open(self.log_path, errors="replace") as log:
            self.log = log.read()


def sources(path):
    """[(dts ms, source)] of each picture of the FLV recording at `path` in decoding order,
    source "camera" (its size), "desktop" (a barcode at the desktop's size) or "poster"; runs of
    fewer than three unreadable desktop-size pictures among desktop pictures stay desktop."""
    frames = probe_frames(path)
    numbers = read_picture_numbers(path)
    count = min(len(frames), len(numbers))
    kinds = []
    for frame, (_, number) in zip(frames[:count], numbers[:count]):
        if (frame.get("width"), frame.get("height")) == CAMERA_SIZE:
            kinds.append("camera")
        else:
            kinds.append("desktop" if number is not None else "poster")
    for i, kind in enumerate(kinds):
        if kind != "poster":
            continue
        run_end = i
        while run_end < len(kinds) and kinds[run_end] == "poster":
            run_end += 1
        before = kinds[i - 1] if i else None
        if run_end - i < 3 and before == "desktop" and (run_end == len(kinds)
                                                          or kinds[run_end] == "desktop"):
            for j in range(i, run_end):
                kinds[j] = "desktop"
    packets = [p for p in probe(path)["packets"] if p.get("codec_type") == "video"]
    stamps = [round(float(p["dts_time"]) * 1000) for p in packets[:count]]
    return list(zip(stamps, kinds))


def test_switches_of_source_and_quality_cost_the_viewers_nothing():
    with tempfile.TemporaryDirectory(prefix="corvane-switches-") as scratch, \
            DrivenLive({"server_check": {"interval": "2"}}, own_display=True, hls=True,
                       env={"VOXA_SYNTHETIC_CAMERAS": CAMERAS}) as live:
        server = live.nginx
        serve_viewer(server)
        times_path = os.path.join(scratch, "painted.txt")
        start_barcode_painter(live.xvfb, times_path)
        keep = os.environ.get("CORVANE_SWITCHES_KEEP")
        if keep:
            os.makedirs(keep, exist_ok=True)
        watch = live.own(PlaylistWatch(server, [LIVE_ID], every=0.1, keep=keep).start())
        browser = live.own(Chromium(1280, 800).start())
        page = HlsPage(browser, server)
        remux_path = os.path.join(scratch, "remux.mp4")
        marks = {"switches": []}
        viewers = {}
        remuxes = []

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, [server.server_info("local")])
                assert check["code"] == 1, check
                # The theme, for the poster that stands in while neither source is on; it
                # switches both sources off. Then the first camera listed, as a front end's
                # default, and both sources on.
                await fe.send(102, {"liveTitle": "Corvane", "userName": "switches"})
                await fe.expect(102)
                camera = fe.of_type(200)[-1]["data"]["cameraList"][0]
                await fe.send(112, {"id": camera["id"], "name": camera["name"]})
                await fe.expect(112)
                for type_ in (115, 116):
                    await fe.send(type_, {"enable": 1})
                    await fe.expect(type_)
                viewers["program"] = await asyncio.to_thread(page.add, LIVE_ID)
                assert (await live.switch(fe, 2))[0] == 1, live.installation.log_tail()
                marks["live"] = time.monotonic_ns()
                remuxes.append(live.own(Remux(server.rtmp_url(LIVE_ID), remux_path)))
                await asyncio.sleep(FIRST)
                for name, requests in SWITCHES:
                    marks["switches"].append((name, time.monotonic_ns()))
                    for type_, data in requests:
                        await fe.send(type_, data)
                        await fe.expect(type_)
                    await asyncio.sleep(PHASE)
                await asyncio.sleep(LAST - PHASE)
                marks["end"] = time.monotonic_ns()
                assert (await live.switch(fe, 3))[0] == 1
                await fe.send(110, {"state": 4})
                await asyncio.wait_for(fe.closed.wait(), 30)

        asyncio.run(asyncio.wait_for(session(), FIRST + PHASE * len(SWITCHES) + LAST + 120))
        watch.close()
        remuxes[0].close()
        painted = read_painted(times_path)
        viewer = viewers["program"]
        first_switch = marks["switches"][0][1]
        window = int(MEASURED * 1e9)
        latency = {"before": viewer.latencies(painted, first_switch - window, first_switch),
                   "after": viewer.latencies(painted, marks["end"] - window, marks["end"])}
        gaps = [(at, s) for at, s in viewer.gaps() if first_switch - window <= at < marks["end"]]
        stalls = [(at, text) for at, text in viewer.errors() if "bufferStalled" in text]
        state = viewer.state()
        # Each segment's span in listing time: from the listing of the one before to its own.
        listed = sorted(watch.segments[LIVE_ID].values())
        spans = [(listed[i - 1][0], at, d) for i, (at, d) in enumerate(listed) if i]
        holding = []  # (switch, [seconds of each segment that may hold it])
        for name, at in marks["switches"]:
            holding.append((name, [d for begin, until, d in spans
                                   if until > at and begin < at + LISTING_SLACK * 1e9]))
        recording = server.recordings(LIVE_ID)[-1]
        pictures = sources(recording)
        if keep:
            shutil.copy(recording, keep)
            shutil.copy(remux_path, keep)
            shutil.copy(live.installation.log_path, keep)

    stamps = [ms for ms, _ in pictures]
    falling = [(a, b) for a, b in zip(stamps, stamps[1:]) if b <= a]
    changes = [(a[1], b[1], b[0] - a[0]) for a, b in zip(pictures, pictures[1:]) if a[1] != b[1]]
    # The closest two pictures from the old source's last into the new source's first ones (a
    # capture just started may hand over a burst), per change.
    closest = []
    for i in range(1, len(pictures)):
        if pictures[i][1] != pictures[i - 1][1]:
            run = [ms for ms, _ in pictures[i - 1:] if ms - pictures[i][0] < SETTLE_MS]
            closest.append(min(b - a for a, b in zip(run, run[1:])))
    seen_sources = [pictures[0][1]] + [to for _, to, _ in changes] if pictures else []
    complaints = remuxes[0].log.count(NON_MONOTONIC)

    def since(at):
        return (at - marks["live"]) / 1e9

    print("segments holding a switch: %s" % "; ".join(
        "%s at %.1f s %s" % (name, since(at), " ".join("%.2f" % d for d in ds))
        for (name, at), (_, ds) in zip(marks["switches"], holding)))
    print("all segments: %s" % " ".join("%.2f" % d for _, d in listed))
    print("latency in the page: before the switches %s; after %s" % (
        figures(latency["before"]), figures(latency["after"])))
    print("pauses of the pictures in the page: %s" % " ".join(
        "%.2f s at %.1f s" % (s, since(at)) for at, s in gaps))
    print("hls.js stalls: %s" % " ".join("%.1f s" % since(at) for at, _ in stalls))
    print("sources in the recording: %s; stamps across each change: %s" % (
        " -> ".join(seen_sources), " ".join("%s->%s %d ms" % c for c in changes)))
    print("closest pictures in each new source's first second: %s ms" % " ".join(
        "%d" % ms for ms in closest))
    print("stamps not rising: %d %r" % (len(falling), falling[:5]))
    print("ffmpeg remux at 25 a second: %d x %r" % (complaints, NON_MONOTONIC))
    print("viewer: %r" % state)

    assert all(ds for _, ds in holding), holding
    longest = [max(ds) for _, ds in holding]
    assert max(longest) < SKIPPED_CUT, holding
    assert statistics.median(longest) <= SEGMENT_MEDIAN, holding
    assert latency["before"] and latency["after"], state  # the page played the live throughout
    assert seen_sources == ["desktop", "camera", "desktop", "poster", "desktop"], changes
    assert not falling, falling[:10]
    assert all(gap >= PICTURE_MS for gap in closest), (closest, changes)
    assert complaints == 0, remuxes[0].log[-2000:]
