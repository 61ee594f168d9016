"""Colours as players show them: colour bars painted on the desktop, the synthetic camera's bars
and its preview over the desktop, streamed live by the real program to a local nginx-rtmp, read
back from the recording as a player reads it (ffmpeg with the matrix and range of the stream's
own tags, or the guess players make for HD pictures without them: BT.709) and as chromium draws
the played video, remuxed to MP4, into a canvas. White and black must read exactly: a range
misread moves them."""
import subprocess

import pytest

from harness.barcode import CELLS, read_barcode
from harness.browser import Chromium
from harness.desktop_painter import BARS_ACROSS, colour_bar_levels
from harness.live_session import LiveSession
from harness.player_read import PlayerRead, rows_of
from harness.video_page import played_rows

SECONDS = 7
# Per channel, how far a bar's mean may be off when read by a player from the stream's tags and
# when drawn by chromium. Read with the wrong matrix, every coloured bar is 10 to 41 off. The
# preview is a small moving copy of the camera, scaled, turned to RGB and back and coded among the
# desktop's pictures: it keeps its colours less closely (up to 7 off seen).
LEVELS = (4, 6)
PREVIEW_LEVELS = (10, 10)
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


def moving_bars(left, top, width, height):
    """The rows to read and the reader of the synthetic camera's eight 100 % bars, shown as
    width x height at (left, top) of the picture: (name, expected, read) of each bar. The bars
    move 8 pixels a camera picture; where they are comes from the picture's number in its
    barcode band."""
    band_y, bars_y = top + height // 20, top + height // 2

    def read(picture_width, picture_height, rows):
        band_row = [r for r, _, _ in rows[band_y][left:left + width]]
        number = read_barcode(bytes(band_row) * 10, width, 10)
        assert number is not None, "no barcode in the picture"
        # The camera's pictures are 1920 wide; its bars move 8 of those pixels a picture.
        shift = number * 8 % CAMERA_WIDTH * width // CAMERA_WIDTH
        bar = width // 8
        bars = []
        for i, expected in enumerate(colour_bar_levels(255)):
            centre = i * bar + bar // 2 - shift
            pixels = [rows[bars_y][left + (centre + dx) % width] for dx in range(-bar // 4, bar // 4)]
            bars.append(("%s 100%%" % NAMES[i], expected, mean(pixels)))
        return bars

    return [band_y, bars_y], read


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


CAMERA_WIDTH, CAMERA_HEIGHT = 1920, 1080  # the synthetic camera's size, and the desktop's
LIT = 48  # a channel above this is no black desktop


def lit(raw, width, y, left, right):
    return max(raw[(y * width + left) * 3:(y * width + right) * 3]) > LIT


def find_preview(width, height, raw):
    """(left, top, width, height) of the camera preview on a black desktop: its top row is the
    first lit one, its left edge the first lit pixel there (the barcode's first cell is white),
    its right edge a cell past the barcode's last white cell."""
    top = next((y for y in range(height) if lit(raw, width, y, 0, width)), None)
    assert top is not None, "no camera preview on the desktop"
    band = top + 4
    lit_x = [x for x in range(width) if lit(raw, width, band, x, x + 1)]
    left = lit_x[0]
    shown = (lit_x[-1] + 1 - left) * CELLS // (CELLS - 1)
    bottom = max(y for y in range(top, height) if lit(raw, width, y, left, left + shown))
    return left, top, shown, bottom + 1 - top


def camera(live):
    return lambda width, height, raw: moving_bars(0, 0, width, height)


def desktop(live):
    live.xvfb.start_painter(fps=5, kind="colour-bars")
    return lambda width, height, raw: ([height // 4, 3 * height // 4], desktop_bars)


def preview(live):
    live.xvfb.paint_root("black")
    return lambda width, height, raw: moving_bars(*find_preview(width, height, raw))


SOURCES = {
    # The desktop alone: no camera preview over the bars.
    "desktop": (dict(camera=False, own_display=True), desktop, LEVELS),
    "camera": (dict(desktop=False), camera, LEVELS),
    # The camera's preview over a black desktop, streamed as the desktop.
    "preview": (dict(own_display=True), preview, PREVIEW_LEVELS),
}


@pytest.mark.parametrize("source", list(SOURCES))
def test_bars_read_back_as_they_were_made(source, tmp_path):
    settings, prepare, (player_levels, browser_levels) = SOURCES[source]
    with LiveSession(microphone=False, **settings) as live:
        locate = prepare(live)
        run = live.run(seconds=SECONDS)
        recording = run.recording
        # Halfway through: past the first pictures, before the pause.
        assert run.duration("video") >= 2, run.summary()
        at = run.duration("video") / 2
        read = PlayerRead.of(recording)
        width, height, raw = read.picture(recording, at)
        assert (width, height) == (CAMERA_WIDTH, CAMERA_HEIGHT)
        ys, bars_of = locate(width, height, raw)
        played = bars_of(width, height, rows_of(width, raw, ys))
        mp4 = str(tmp_path / "recording.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", recording, "-map", "0:v",
                        "-c", "copy", "-movflags", "+faststart", mp4], check=True, timeout=60)
        with open(mp4, "rb") as f:
            video = f.read()
    with Chromium() as browser:
        shown_width, shown_height, rows = played_rows(browser, video, ys, at=at)
    assert (shown_width, shown_height) == (width, height)
    drawn = bars_of(width, height, rows)
    report("%s, %dx%d, read as %s:" % (source, width, height, read), played)
    report("%s, as chromium draws it:" % source, drawn)
    wrong = (faults(played, player_levels, exact=True)
             + ["chromium: " + line for line in faults(drawn, browser_levels, exact=False)])
    assert not wrong, "\n".join(wrong)
