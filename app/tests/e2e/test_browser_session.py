"""A real browser drives a whole live: headless chromium loads a front-end page from a loopback
HTTP server; the page connects to the real program, keeps the heartbeat going from JavaScript and
runs the session (live info, theme, server list, the listed camera and microphone, sources on, start,
a quality switch, camera/desktop switches, pause) against a local nginx-rtmp. The test reads the
page's results and a screenshot over the DevTools protocol, probes the recording, then closes the
tab: the program must end 11 to 16 s after the page's last heartbeat. The page's stop command
ends the program at once."""
import json
import os
import subprocess
import time

import pytest

from harness.barcode import read_barcode
from harness.browser import Chromium, png_pixels
from harness.corvane import HEARTBEAT_EXIT_LINES, assert_in_order
from harness.frontend import ANY_PORTS, await_endpoint, await_ports, http_server_plugin
from harness.http_service import HttpService
from harness.live_session import LiveSession, Report
from harness.nginx import probe

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser", "session_page.html")
WIDTH, HEIGHT = 800, 600
LIVE_ID = "browserlive"
PHASE_SECONDS = 3          # each of the five stretches of the live
LIVE_SECONDS = 5 * PHASE_SECONDS
BANNER = (4, 32)           # inside the banner (64 px high), left of its text
PASSED, BACKGROUND = (0, 160, 0), (255, 255, 255)
STEPS_AREA = (16, 96, WIDTH // 2 - 16, 330)   # left, top, right, bottom of the steps list

# The requests the page makes, in order, with the reply type expected for each.
STEPS = [("version", 1), ("live info", 100), ("live theme", 102), ("server list", 200),
         ("camera choice", 112), ("microphone choice", 113), ("desktop on", 115),
         ("camera on", 116), ("microphone on", 114), ("start live", 110), ("quality HD", 111),
         ("desktop off (camera only)", 115), ("desktop on", 115),
         ("camera off (desktop only)", 116), ("camera on", 116), ("pause live", 110)]


def serve_page(request):
    with open(PAGE, "rb") as f:
        return 200, f.read(), "text/html; charset=utf-8"


@pytest.fixture(scope="module")
def browser():
    with Chromium(WIDTH, HEIGHT) as chromium:
        yield chromium


@pytest.fixture
def page(browser):
    """The front-end page, loaded and waiting for runSession: the program wants its first
    heartbeat within 5 s of start-up."""
    with HttpService(serve_page) as pages:
        tab = browser.open(pages.url("/session_page.html"))
        tab.wait_for("window.pageReady === true")
        yield tab
        tab.close()


def run_session(page, config, timeout):
    page.evaluate("runSession(%s)" % json.dumps(config))
    page.wait_for("sessionResult.state !== 'running'", timeout=timeout)
    return page.evaluate("sessionResult")


def heartbeats_sent(page):
    """Arrival times of the heartbeat frames the page sent, as the browser reported them."""
    beats = []
    for at, event in page.events("Network.webSocketFrameSent"):
        try:
            if json.loads(event["response"]["payloadData"]).get("type") == 0:
                beats.append(at)
        except (KeyError, ValueError, AttributeError):
            pass
    return beats


def camera_shown(recording, per_second=4, size=(352, 198)):
    """For pictures sampled `per_second` from the recording: whether each shows the synthetic
    camera (its frame-number barcode reads) rather than the desktop."""
    gray = subprocess.run(
        ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", recording, "-vf",
         "fps=%d,scale=%d:%d" % (per_second, size[0], size[1]), "-f", "rawvideo", "-pix_fmt",
         "gray", "-"], check=True, capture_output=True, timeout=120).stdout
    plane = size[0] * size[1]
    return [read_barcode(gray[i:i + plane], *size) is not None
            for i in range(0, len(gray) - plane + 1, plane)]


def wait_exit(process, timeout):
    deadline = time.monotonic() + timeout
    while process.running() and time.monotonic() < deadline:
        time.sleep(0.05)
    return time.monotonic()


def check_session(result, page_types, live):
    assert result["state"] == "passed", (result["errors"], result["steps"],
                                          live.installation.log_tail(60))
    # Every step got its own reply, with code 1 (the page fails a step otherwise).
    assert [(s["name"], s["reply"]["type"]) for s in result["steps"]] == STEPS
    replies = {s["name"]: s["reply"] for s in result["steps"]}
    assert replies["version"]["data"] == {"version": "1.3.4.741"}
    assert replies["live info"]["data"] == {"liveId": "", "streamType": 0}
    assert replies["quality HD"]["data"] == {"streamQuality": 2}
    assert result["protocol"] == "null"
    # The choices came from the device lists the program sent.
    devices = replies["server list"]["data"]
    assert result["camera"] in devices["cameraList"]
    assert result["microphone"] in devices["micList"]
    assert result["camera"]["id"].startswith("synthetic:")
    assert result["liveUrls"] == [live.nginx.rtmp_url(LIVE_ID)]
    # Statistics every second while the page ran, one server check, no capture error.
    pushes = {int(t): n for t, n in result["pushes"].items()}
    assert pushes.get(202, 0) >= LIVE_SECONDS - 2, pushes
    assert pushes.get(101) == 1 and pushes.get(203, 0) == 0, pushes
    assert result["errors"] == []
    running = [p for p in result["pushLog"] if p["type"] == 202]
    assert any(" 0 fps" not in p["text"] for p in running), running[-3:]
    # The page lists each kind of push it got.
    assert page_types == sorted({p["type"] for p in result["pushLog"]}), page_types
    # Heartbeats from the page all along, each answered.
    assert result["heartbeats"] >= LIVE_SECONDS // 2
    assert result["heartbeatReplies"] >= result["heartbeats"] - 1


def check_screenshot(png):
    """The page at the window's size, its banner green, the steps written under it on white."""
    width, height, pixel = png_pixels(png)
    assert (width, height) == (WIDTH, HEIGHT)
    assert pixel(*BANNER) == PASSED
    assert pixel(WIDTH - 4, HEIGHT - 4) == BACKGROUND
    steps = [pixel(x, y) for y in range(STEPS_AREA[1], STEPS_AREA[3], 2)
             for x in range(STEPS_AREA[0], STEPS_AREA[2], 2)]
    assert sum(1 for p in steps if max(p) < 100) > 200, "no text in the steps list"


def check_recording(live, result):
    recordings = live.nginx.recordings(LIVE_ID)
    assert len(recordings) == 1, recordings
    found = probe(recordings[0])
    report = Report(recordings[0], found.get("streams", []), found.get("packets", []),
                    result["liveUrls"], {int(t): n for t, n in result["pushes"].items()}, [],
                    live.installation.log_path)
    print(report.summary())
    video, audio = report.stream("video"), report.stream("audio")
    assert video and video["codec_name"] == "h264"
    assert audio and audio["codec_name"] == "aac" and audio["profile"] == "LC"
    assert LIVE_SECONDS - 4 <= report.duration("video") <= LIVE_SECONDS + 10
    assert LIVE_SECONDS - 4 <= report.duration("audio") <= LIVE_SECONDS + 10
    # The source switches kept the pictures coming.
    pts = [float(p["pts_time"]) for p in report.packets if p["codec_type"] == "video"]
    gaps = [b - a for a, b in zip(pts, pts[1:])]
    print("largest gap between pictures %.2f s" % max(gaps))
    assert max(gaps) < 1.5, max(gaps)
    # Desktop (with the camera on too), camera alone, desktop alone, both again: the camera's
    # pictures go out for the one stretch without the desktop, and only then.
    shown = camera_shown(recordings[0])
    print("camera shown:", "".join("C" if c else "d" for c in shown))
    stretches = [[shown[0], 0]]
    for camera in shown:
        if camera != stretches[-1][0]:
            stretches.append([camera, 0])
        stretches[-1][1] += 1
    assert [camera for camera, _ in stretches] == [False, True, False], stretches
    # Four pictures a second; the stretch ends with a reply, which a loaded machine may delay.
    assert (PHASE_SECONDS - 1) * 4 <= stretches[1][1] <= (PHASE_SECONDS + 3) * 4, stretches


def test_a_browser_drives_a_whole_live_and_closing_it_ends_the_program(page):
    with LiveSession() as live:
        config = {"ws": live.url, "liveId": LIVE_ID, "phaseSeconds": PHASE_SECONDS,
                  "server": live.nginx.server_info("local")}
        result = run_session(page, config, LIVE_SECONDS + 150)
        page_types = page.evaluate(
            "[...new Set([...document.querySelectorAll('#pushes li')]"
            ".map((item) => Number(item.dataset.type)))].sort((a, b) => a - b)")
        png = page.screenshot()
        page.close()
        closed = time.monotonic()
        exited = wait_exit(live.process, 40)

        check_session(result, page_types, live)
        check_screenshot(png)
        check_recording(live, result)
        # Closing the tab ended the heartbeat, and with it the program.
        beats = heartbeats_sent(page)
        assert beats and closed - 3 <= beats[-1] <= closed, (beats[-3:], closed)
        assert not live.process.running(), live.installation.log_tail()
        assert live.process.wait() == 0
        print("the program ended %.1f s after the last heartbeat" % (exited - beats[-1]))
        assert 10 <= exited - beats[-1] <= 18, exited - beats[-1]
        assert_in_order(live.installation.log_texts(), HEARTBEAT_EXIT_LINES)


def test_the_browser_stopping_the_live_ends_the_program_at_once(installations, page):
    installation = installations(settings=ANY_PORTS, plugins={"coreSystem": [http_server_plugin()]})
    process = installation.start()
    url = "ws://127.0.0.1:%d/signal" % await_ports(installation)["websocket1"]
    await_endpoint(url)
    began = time.monotonic()
    result = run_session(page, {"ws": url, "liveId": LIVE_ID, "stop": True}, 60)
    exited = wait_exit(process, 30)
    assert result["state"] == "passed", (result["errors"], installation.log_tail())
    assert result["closed"].startswith("code "), result     # the page saw its connection end
    assert process.wait() == 0
    assert exited - began < 10
    texts = installation.log_texts()
    assert_in_order(texts, HEARTBEAT_EXIT_LINES[1:])
    assert not [t for t in texts if "heartbeat time out" in t]
