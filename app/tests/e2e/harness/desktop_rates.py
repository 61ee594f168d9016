"""How a desktop capture takes screens that change at one rate or another: a table of screens for
the numbered painter (barcode_painter.start_barcode_schedule), and the figures of what a capture
took of it, read by the numbers painted and the pictures' stamps.

    painter = start_barcode_schedule(xvfb, times_path, schedule(TABLE))
    ...
    taken = by_screen(read_picture_numbers(recording))    # {screen index: [(ms, number)]}
    f = figures(taken.get(i, []), TABLE[i])   # f.rate, f.over, f.longest, f.twice, f.never, ...

Each screen's first `settle` seconds (SETTLE unless given) and its last TAIL seconds are left
out: the painter has just changed its rate there, and a capture its beat.

A live of the desktop beside the ffmpeg CLI (x11grab at 25) on the same screen and server, the
table painted, the camera switched on for the last screen (PREVIEW: its preview window on a
still desktop), both recordings read back:

    with DrivenLive(camera=False, desktop=True, microphone=False, own_display=True) as live:
        live.own(X11grab(live.xvfb.display, live.nginx.rtmp_url(PEER), live.xvfb.environ()))
        ... await live.begin(fe); pushes = await paint(live, fe, times_path) ...
        results = read(live.nginx, times_path, pushes)   # [(Screen, ours, the peer's, fps)]
    print(report(results))
"""
import asyncio
import collections
import os
import subprocess

from harness.barcode_painter import SEGMENT_SPAN, read_painted, read_picture_numbers
from harness.barcode_painter import start_barcode_schedule
from harness.live_session import LIVE_ID
from harness.nginx import coded_pictures, until
from harness.xvfb import end

PERIOD_MS = 40.0  # the capture's period: 25 pictures a second
# A step between two pictures' stamps longer than this is a halt a viewer sees.
LONG_STEP_MS = 1.5 * PERIOD_MS
SETTLE = 1.5
TAIL = 0.2

# rate: the screen's changes a second (0: still); phase: seconds from the screen's start to its
# first change, which moves its changes against the capture's grid (a table of a few phases at
# the capture's own rate has one close to the grid's instants, whatever the grid's phase).
Screen = collections.namedtuple("Screen", "label rate seconds phase settle", defaults=(SETTLE,))
TABLE = [
    Screen("still", 0, 5.0, 0.0),
    Screen("10/s", 10, 5.0, 0.0),
    Screen("15/s", 15, 5.0, 0.0),
    Screen("24/s", 24, 5.0, 0.0),
    Screen("25/s", 25, 5.0, 0.0),
    Screen("25/s +10 ms", 25, 5.0, 0.010),
    Screen("25/s +20 ms", 25, 5.0, 0.020),
    Screen("25/s +30 ms", 25, 5.0, 0.030),
    Screen("30/s", 30, 5.0, 0.0),
    Screen("50/s", 50, 5.0, 0.0),
    Screen("60/s", 60, 5.0, 0.0),
]


# The camera goes on at this screen's start: its preview window repaints at the camera's rate.
PREVIEW = Screen("still, the camera's preview on it", 0, 8.0, 0.0, settle=4.0)
SCREENS = TABLE + [PREVIEW]
PEER = "ffmpeg"  # the ffmpeg CLI's stream name
# The program's encoder settings, given to the peer.
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "50",
        "-b:v", "2000k", "-maxrate", "2000k", "-bufsize", "2000k", "-pix_fmt", "yuv420p"]


def schedule(table):
    """The painter's schedule of a table: [(rate, seconds, phase)]."""
    return [(s.rate, s.seconds, s.phase) for s in table]


def by_screen(pictures):
    """{screen index: [(stamp ms, number or None)]} of pictures [(stamp ms, number or None)] in
    their order: a picture whose number could not be read counts for the screen before it."""
    taken = collections.defaultdict(list)
    screen = None
    for stamp, number in pictures:
        if number is not None:
            screen = number // SEGMENT_SPAN
        if screen is not None:
            taken[screen].append((stamp, number))
    return dict(taken)


class Figures:
    """One capture's pictures of one screen, past its first SETTLE and before its last TAIL
    seconds: `pictures`, `rate` (pictures a second between the first and the last stamp),
    `over` (steps between stamps longer than LONG_STEP_MS), `steps`, `longest` (ms), `twice`
    (pictures showing the number of the one before), `never` (numbers between the first and the
    last shown that never came), `unread` (pictures with no number read)."""

    def __init__(self, pictures):
        self.pictures = len(pictures)
        stamps = [t for t, _ in pictures]
        steps = [b - a for a, b in zip(stamps, stamps[1:])]
        span = (stamps[-1] - stamps[0]) if len(stamps) > 1 else 0
        self.rate = 1000.0 * (len(stamps) - 1) / span if span > 0 else 0.0
        self.steps = len(steps)
        self.over = sum(1 for s in steps if s > LONG_STEP_MS)
        self.longest = max(steps, default=0)
        numbers = [n for _, n in pictures if n is not None]
        self.unread = len(pictures) - len(numbers)
        self.twice = sum(1 for a, b in zip(numbers, numbers[1:]) if a == b)
        seen = set(numbers)
        self.never = (sum(1 for n in range(min(seen), max(seen) + 1) if n not in seen)
                      if seen else 0)

    def __str__(self):
        return ("%.2f/s, %d of %d steps over %g ms (longest %d), twice %d, never %d, unread %d"
                % (self.rate, self.over, self.steps, LONG_STEP_MS, self.longest, self.twice,
                   self.never, self.unread))


def figures(pictures, screen):
    """Figures of the pictures [(stamp ms, number or None)] of the Screen `screen`, its edges
    left out (its end by its length from its first picture: a capture may go on after it)."""
    if not pictures:
        return Figures([])
    first = pictures[0][0] + 1000 * screen.settle
    last = min(pictures[-1][0], pictures[0][0] + 1000 * screen.seconds) - 1000 * TAIL
    return Figures([p for p in pictures if first <= p[0] <= last])


class X11grab:
    """The ffmpeg CLI publishing the X display `display` at 25 pictures a second to `url`, on the
    processors `cpus` when given; ended by its pid."""

    def __init__(self, display, url, env, cpus=None):
        self.process = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-nostdin", "-f", "x11grab", "-framerate", "25",
             "-video_size", "1920x1080", "-i", display, *X264, "-an", "-f", "flv", url],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)

    def close(self):
        end(self.process)
        self.process.stderr.close()


async def paint(live, fe, times_path, screens=SCREENS):
    """With the desktop live of the DrivenLive `live` begun on the front end `fe`, and the
    ffmpeg CLI publishing as PEER to its server: waits until both recordings hold pictures,
    paints `screens` on its display (switching the camera on at the first picture of PREVIEW),
    and returns the pushes 202 that came meanwhile, [(time.monotonic(), fps)]."""
    server = live.nginx
    if not await until(lambda: all(any(coded_pictures(p) for p in server.recordings(name))
                                   for name in (LIVE_ID, PEER)), timeout=30):
        raise AssertionError("no pictures at the server: " + live.installation.log_tail())
    painter = start_barcode_schedule(live.xvfb, times_path, schedule(screens))
    preview = screens.index(PREVIEW) * SEGMENT_SPAN if PREVIEW in screens else None
    pushes = []
    while painter.running():
        loop_time = asyncio.get_running_loop().time()
        pushes += [(loop_time, p["data"]["fps"]) for p in fe.of_type(202)[len(pushes):]]
        if (preview is not None and os.path.exists(times_path)
                and preview in read_painted(times_path)):
            await fe.send(116, {"enable": 1})
            await fe.expect(116)
            preview = None
        await asyncio.sleep(0.1)
    if preview is not None:
        raise AssertionError("the painter ended before the camera's preview")
    return pushes


def pushed_rates(pushes, painted, count):
    """{screen index: the fps of each push 202 that came while that screen was on}."""
    starts = sorted((ns / 1e9, number // SEGMENT_SPAN) for number, ns in painted.items()
                    if number % SEGMENT_SPAN == 0)
    rates = {}
    for at, fps in pushes:
        on = [i for start, i in starts if start <= at]
        if on and on[-1] < count:
            rates.setdefault(on[-1], []).append(fps)
    return rates


def read(server, times_path, pushes, screens=SCREENS):
    """What the Nginx `server` recorded of the live and of PEER: [(screen, the live's Figures,
    the ffmpeg CLI's Figures, the fps of the pushes 202 while it was on)]."""
    taken = [by_screen(read_picture_numbers(server.recordings(name)[-1]))
             for name in (LIVE_ID, PEER)]
    rates = pushed_rates(pushes, read_painted(times_path), len(screens))
    return [(screen, figures(taken[0].get(i, []), screen), figures(taken[1].get(i, []), screen),
             rates.get(i, [])) for i, screen in enumerate(screens)]


def report(results):
    """The figures of read(), two lines a screen."""
    lines = []
    for screen, ours, theirs, fps in results:
        lines.append("%-34s Corvane    %s; 202 fps %s" % (screen.label, ours,
                                                         "/".join(map(str, sorted(set(fps))))))
        lines.append("%-34s ffmpeg CLI %s" % ("", theirs))
    return "\n".join(lines)
