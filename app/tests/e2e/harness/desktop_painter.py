"""A moving desktop: repaints the whole root window of $DISPLAY with shifting colour bars and a
moving square, `fps` times a second, until it is ended. Run by Xvfb.start_painter() as its own
process; it needs only libX11.

    DISPLAY=:5 python3 desktop_painter.py [fps] [moving | colour-bars]

"colour-bars" paints still test bars instead: COLOUR_BARS at 100 % across the top half of the
screen and at 75 % across the bottom half, each bar a BARS_ACROSS-th of the width.
"""
import ctypes
import sys
import time

BARS = 16


def x11():
    """libX11 with the calls a painter makes declared."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x.XRootWindow.restype = ctypes.c_ulong
    x.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDefaultGC.restype = ctypes.c_void_p
    x.XDefaultGC.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
    x.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int,
                                 ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    return x


def open_root():
    """(libX11, display, screen, root window, its default GC) of $DISPLAY; exits without one."""
    x = x11()
    display = x.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    screen = x.XDefaultScreen(display)
    return x, display, screen, x.XRootWindow(display, screen), x.XDefaultGC(display, screen)


def paint_forever(fps, paint, shown=None):
    """Opens $DISPLAY and, `fps` times a second, calls paint(x, display, root, gc, width, height,
    frame), puts the picture on the screen, then calls shown(frame) when given."""
    x, display, screen, root, gc = open_root()
    period = 1.0 / fps
    frame = 0
    next_at = time.monotonic()
    while True:
        # The screen size is read every picture: the desktop may be resized under us.
        width, height = x.XDisplayWidth(display, screen), x.XDisplayHeight(display, screen)
        paint(x, display, root, gc, width, height, frame)
        x.XSync(display, 0)   # the picture is on the screen before we wait for the next
        if shown:
            shown(frame)
        frame += 1
        next_at += period
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        else:
            next_at = time.monotonic()


def paint_bars(x, display, root, gc, width, height, frame):
    bar = max(width // BARS, 1)
    for i in range(BARS):
        shade = (i * 16 + frame * 5) & 0xFF
        x.XSetForeground(display, gc, (shade << 16) | (((255 - shade) & 0xFF) << 8) | (frame & 0xFF))
        x.XFillRectangle(display, root, gc, i * bar, 0, bar, height)
    side = max(height // 6, 1)
    left = (frame * 17) % max(width - side, 1)
    top = (frame * 7) % max(height - side, 1)
    x.XSetForeground(display, gc, 0xFFFFFF)
    x.XFillRectangle(display, root, gc, left, top, side, side)


# White, yellow, cyan, green, magenta, red, blue, black: each channel full on or off.
COLOUR_BARS = [(1, 1, 1), (1, 1, 0), (0, 1, 1), (0, 1, 0), (1, 0, 1), (1, 0, 0), (0, 0, 1), (0, 0, 0)]
BARS_ACROSS = len(COLOUR_BARS)


def colour_bar_levels(level):
    """The (r, g, b) of each bar with its channels that are on at `level`."""
    return [tuple(level * on for on in bar) for bar in COLOUR_BARS]


def paint_colour_bars(x, display, root, gc, width, height, frame):
    for top, bottom, level in ((0, height // 2, 255), (height // 2, height, 191)):
        for i, (r, g, b) in enumerate(colour_bar_levels(level)):
            left, right = i * width // BARS_ACROSS, (i + 1) * width // BARS_ACROSS
            x.XSetForeground(display, gc, (r << 16) | (g << 8) | b)
            x.XFillRectangle(display, root, gc, left, top, right - left, bottom - top)


PAINTERS = {"moving": paint_bars, "colour-bars": paint_colour_bars}


def main():
    fps = float(sys.argv[1]) if len(sys.argv) > 1 else 25.0
    paint_forever(fps, PAINTERS[sys.argv[2] if len(sys.argv) > 2 else "moving"])


if __name__ == "__main__":
    main()
