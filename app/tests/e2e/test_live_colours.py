"""Colours as players show them: colour bars painted on the desktop and the synthetic camera's
bars, streamed live by the real program to a local nginx-rtmp, read back from the recording as a
player reads it (ffmpeg with the matrix and range of the stream's own tags, or the guess players
make for HD pictures without them) and as chromium draws the played video into a canvas."""
import subprocess

import pytest

from harness.barcode import read_barcode
from harness.browser import Chromium
from harness.desktop_painter import BARS_ACROSS, colour_bar_levels
from harness.live_session import LiveSession
from harness.player_read import PlayerRead
from harness.video_page import played_rows

SECONDS = 7
READ_AT = 3.0           # s into the recording: past the first pictures, before the pause
PLAYER_LEVELS = 4       # per channel, a bar's mean read by a player from the stream's tags
BROWSER_LEVELS = 6      # the same read by chromium
EXACT = ("white", "black")
NAMES = ["white", "yellow", "cyan", "green", "magenta", "red", "blue", "black"]


def mean(pixels):
    return tuple(round(sum(p[c] for p in pixels) / len(pixels)) for c in range(3))


def desktop_bars(width, height, rows):
    """(name, expected, read) of each bar: 100 % across the top half, 75 % across the bottom."""
    bars = []
    for y, level in ((height // 4, 255), (3 * height // 4, 191)):
        for i, expected in enumerate(colour_bar_levels(level)):
            left, right = i * width // BARS_ACROSS, (i + 1) * width // BARS_ACROSS
            quarter = (right - left) // 4
            bars.append(("%s %d%%" % (NAMES[i], round(level * 100 / 255)), expected,
                         mean(rows[y][left + quarter:right - quarter])))
    return bars


def camera_bars(width, height, rows):
    """(name, expected, read) of the synthetic camera's eight 100 % bars, which move 8 pixels a
    picture: where they are comes from the picture's number in its barcode band."""
    band_row = [r for r, _, _ in rows[height // 20]]
    number = read_barcode(bytes(band_row) * 10, width, 10)
    assert number is not None, "no barcode in the picture"
    shift = number * 8 % width
    bar = width // 8
    bars = []
    for i, expected in enumerate(colour_bar_levels(255)):
        centre = i * bar + bar // 2 - shift
        pixels = [rows[height // 2][(centre + dx) % width] for dx in range(-bar // 4, bar // 4)]
        bars.append(("%s 100%%" % NAMES[i], expected, mean(pixels)))
    return bars


def off_by(expected, read):
    return max(abs(a - b) for a, b in zip(expected, read))


def faults(bars, levels, exact):
    """What is wrong with the read bars, one line each."""
    wrong = []
    for name, expected, read in bars:
        allowed = 0 if exact and name.split()[0] in EXACT else levels
        if off_by(expected, read) > allowed:
            wrong.append("%s read %s for %s (off by %d, %d allowed)" % (
                name, read, expected, off_by(expected, read), allowed))
    return wrong


def report(title, bars):
    print(title)
    for name, expected, read in bars:
        print("  %-13s expected %-15s read %-15s off by %d" % (name, expected, read,
                                                                  off_by(expected, read)))


SOURCES = {
    # The desktop alone is streamed: the camera's preview stays off the bars.
    "desktop": (dict(camera=False, own_display=True), desktop_bars),
    "camera": (dict(desktop=False), camera_bars),
}


@pytest.mark.parametrize("source", list(SOURCES))
def test_bars_read_back_as_they_were_made(source, tmp_path):
    settings, bars_of = SOURCES[source]
    with LiveSession(microphone=False, **settings) as live:
        if source == "desktop":
            live.xvfb.start_painter(fps=5, kind="colour-bars")
        recording = live.run(seconds=SECONDS).recording
        read = PlayerRead.of(recording)
        width, height = read.tags["width"], read.tags["height"]
        ys = [height // 20, height // 4, height // 2, 3 * height // 4]
        played = bars_of(*read.rows(recording, ys, READ_AT))
        mp4 = str(tmp_path / "recording.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", recording, "-map", "0:v",
                        "-c", "copy", "-movflags", "+faststart", mp4], check=True, timeout=60)
        with open(mp4, "rb") as f:
            video = f.read()
    with Chromium() as browser:
        shown_width, shown_height, rows = played_rows(browser, video, ys, at=READ_AT)
    assert (shown_width, shown_height) == (width, height)
    drawn = bars_of(width, height, rows)
    report("%s, %dx%d, read as %s:" % (source, width, height, read), played)
    report("%s, as chromium draws it:" % source, drawn)
    wrong = (faults(played, PLAYER_LEVELS, exact=True)
             + ["chromium: " + line for line in faults(drawn, BROWSER_LEVELS, exact=False)])
    assert not wrong, "\n".join(wrong)
