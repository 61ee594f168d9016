"""The harness's picture peers: the barcode reader against synthetic-camera pictures that went
through ffmpeg's scaler and libx264, and the throw-away X server against ffmpeg's x11grab."""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "harness"))
from barcode import read_barcode  # noqa: E402
from xvfb import Xvfb  # noqa: E402

BUILD = os.environ.get("CORVANE_BUILD_DIR", "build")
QUIET = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"]


def synthetic(width, height, first, count):
    tool = os.path.join(BUILD, "tests", "synthetic_frame")
    return subprocess.run([tool, str(width), str(height), str(first), str(count)],
                          check=True, capture_output=True).stdout


@pytest.mark.parametrize("size,out,codec", [
    ((1280, 720), (1280, 720), []),
    ((1920, 1080), (320, 240), []),
    ((640, 480), (640, 480), ["-c:v", "libx264", "-preset", "ultrafast", "-b:v", "300k"]),
    ((1280, 720), (800, 480), ["-c:v", "libx264", "-preset", "veryfast", "-b:v", "500k"]),
])
def test_frame_numbers_read_back_after_scaling_and_encoding(tmp_path, size, out, codec):
    width, height = size
    first = 4000000000
    raw = synthetic(width, height, first, 10)
    source = ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{width}x{height}", "-r", "15"]
    scale = ["-vf", f"scale={out[0]}:{out[1]}"]
    if codec:
        encoded = tmp_path / "camera.mp4"
        subprocess.run(QUIET + source + ["-i", "-"] + scale + codec + [str(encoded)],
                       input=raw, check=True)
        decoded = subprocess.run(QUIET + ["-i", str(encoded), "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                                 check=True, capture_output=True).stdout
    else:
        decoded = subprocess.run(QUIET + source + ["-i", "-"] + scale +
                                 ["-f", "rawvideo", "-pix_fmt", "gray", "-"],
                                 input=raw, check=True, capture_output=True).stdout
    plane = out[0] * out[1]
    assert len(decoded) == 10 * plane
    numbers = [read_barcode(decoded[i * plane:(i + 1) * plane], out[0], out[1]) for i in range(10)]
    assert numbers == list(range(first, first + 10))


def test_reader_refuses_a_picture_without_a_code():
    assert read_barcode(bytes([128]) * (320 * 240), 320, 240) is None
    assert read_barcode(bytes(10), 320, 240) is None


def test_xvfb_root_painted_red_is_grabbed_red():
    with Xvfb(640, 480) as x:
        x.paint_root("red")
        rgb = subprocess.run(QUIET + ["-f", "x11grab", "-video_size", "640x480", "-i", x.display,
                                      "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                             env=x.environ(), check=True, capture_output=True, timeout=60).stdout
        pid = x.process.pid
    assert rgb[:3] == b"\xff\x00\x00"
    assert rgb[-3:] == b"\xff\x00\x00"
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
