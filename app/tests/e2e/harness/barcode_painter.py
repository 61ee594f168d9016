"""A busy desktop that paints its picture number as the barcode of barcode.py across the top
tenth of the root window of $DISPLAY, `fps` times a second, and writes one line per picture to
`times_path`: the number and time.monotonic_ns() once the picture is on the screen. A recording
read back with read_picture_numbers() then gives each picture's delay from the screen.

    painter = start_barcode_painter(xvfb, "/tmp/times.txt")   # a Painter, ended by its pid
    painted = read_painted(times_path)                        # {number: ns}

Run as its own process: python3 barcode_painter.py TIMES_PATH [fps].

With a schedule the painter changes its rate as it goes, for a table of screens in one run:

    painter = start_barcode_schedule(xvfb, times_path, [(25, 4.0, 0.0), (0, 4.0, 0.0), ...])

Each entry is (pictures a second, 0 for a still screen; seconds; phase in seconds): segment i
paints the numbers i * SEGMENT_SPAN on, its pictures at its start + phase + k / rate, its start
the sum of the seconds before it (all on one clock, so that a phase moves the pictures against
any other grid of the same rate). A still segment paints one picture at its start. The painter
ends after the last segment. Run as python3 barcode_painter.py TIMES_PATH --schedule R:S:P,...
"""
import math
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from barcode import BIT_CELLS, CELLS, CHECK_CELLS, _check_byte  # noqa: E402
from desktop_painter import open_root, paint_forever  # noqa: E402

BLOCK = 60      # pixels; blocks of new colours keep the encoder near its bit rate
CHANGED = 0.25  # the share of the blocks painted anew each picture
WHITE, BLACK = 0xFFFFFF, 0x000000
SEGMENT_SPAN = 100000  # the numbers of one segment of a schedule


def cell_colours(number):
    bits = [(number >> (BIT_CELLS - 1 - i)) & 1 for i in range(BIT_CELLS)]
    check = _check_byte(number)
    bits += [(check >> (CHECK_CELLS - 1 - i)) & 1 for i in range(CHECK_CELLS)]
    return [WHITE, BLACK] + [WHITE if b else BLACK for b in bits] + [WHITE, BLACK]


def paint_numbered(x, display, root, gc, width, height, number):
    band = max(height // 10, 1)
    for top in range(band, height, BLOCK):
        for left in range(0, width, BLOCK):
            # A share of the blocks each picture: the rest stays, as on a real desktop, so the
            # encoder makes key pictures at its interval, not at every picture.
            if number == 0 or random.random() < CHANGED:
                x.XSetForeground(display, gc, random.getrandbits(24))
                x.XFillRectangle(display, root, gc, left, top, BLOCK, BLOCK)
    for cell, colour in enumerate(cell_colours(number)):
        x0, x1 = cell * width // CELLS, (cell + 1) * width // CELLS
        x.XSetForeground(display, gc, colour)
        x.XFillRectangle(display, root, gc, x0, 0, x1 - x0, band)


def paint_schedule(schedule, shown):
    """Paints the segments of `schedule` (see the module's text), calling shown(number) once each
    picture is on the screen."""
    x, display, screen, root, gc = open_root()
    width, height = x.XDisplayWidth(display, screen), x.XDisplayHeight(display, screen)
    start = time.monotonic()
    for index, (rate, seconds, phase) in enumerate(schedule):
        end = start + seconds
        count = 1 if rate <= 0 else math.ceil((seconds - phase) * rate - 1e-9)
        times = [start + (0 if rate <= 0 else phase + k / rate) for k in range(count)]
        for k, at in enumerate(times):
            delay = at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            number = index * SEGMENT_SPAN + k
            paint_numbered(x, display, root, gc, width, height, number)
            x.XSync(display, 0)
            shown(number)
        start = end
        time.sleep(max(0.0, start - time.monotonic()))


def parse_schedule(text):
    """[(rate, seconds, phase)] of "R:S:P,R:S:P,..."."""
    return [tuple(float(v) for v in entry.split(":")) for entry in text.split(",")]


def main():
    with open(sys.argv[1], "w", buffering=1) as times:
        def shown(number):
            times.write("%d %d\n" % (number, time.monotonic_ns()))
        if len(sys.argv) > 3 and sys.argv[2] == "--schedule":
            paint_schedule(parse_schedule(sys.argv[3]), shown)
            return
        paint_forever(float(sys.argv[2]) if len(sys.argv) > 2 else 25.0, paint_numbered, shown)


def start_barcode_painter(xvfb, times_path, fps=25):
    """Starts the painter on the Xvfb `xvfb`; it is ended with the server at the latest."""
    from xvfb import Painter
    painter = Painter(subprocess.Popen([sys.executable, os.path.abspath(__file__), times_path, str(fps)],
                                       env=xvfb.environ(), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL))
    xvfb.painters.append(painter)
    return painter


def start_barcode_schedule(xvfb, times_path, schedule):
    """Starts the painter of `schedule` ([(rate, seconds, phase)]) on the Xvfb `xvfb`; it ends
    after the schedule, or with the server at the latest."""
    from xvfb import Painter
    spec = ",".join("%g:%g:%g" % tuple(entry) for entry in schedule)
    painter = Painter(subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), times_path, "--schedule", spec],
        env=xvfb.environ(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    xvfb.painters.append(painter)
    return painter


def read_painted(times_path):
    """{picture number: time.monotonic_ns() when it was on the screen}."""
    painted = {}
    with open(times_path) as f:
        for line in f:
            words = line.split()
            if len(words) == 2:
                painted[int(words[0])] = int(words[1])
    return painted


def read_picture_numbers(path, width=352, height=198):
    """[(pts in ms, picture number or None)] of every decoded picture of the recording `path`, in
    presentation order; the pictures are scaled down, which the code survives."""
    from barcode import read_barcode
    times = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
         "frame=best_effort_timestamp_time", "-of", "csv=p=0", path],
        capture_output=True, check=True, timeout=300).stdout.decode().split()
    # A picture with side data (the ffmpeg CLI's x264 notes its settings in the first) has a
    # field more.
    times = [t.split(",")[0] for t in times]
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-fps_mode", "passthrough", "-vf",
         "scale=%d:%d,format=gray" % (width, height), "-f", "rawvideo", "-"],
        capture_output=True, check=True, timeout=300).stdout
    plane = width * height
    count = min(len(times), len(raw) // plane)
    return [(round(float(times[i]) * 1000), read_barcode(raw[i * plane:(i + 1) * plane], width, height))
            for i in range(count)]


if __name__ == "__main__":
    main()
