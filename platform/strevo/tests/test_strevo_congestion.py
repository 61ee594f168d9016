"""The RTMP library to a real nginx-rtmp behind a link slower than the stream: pictures reach
the server within seconds of their hand-over however long the link stays slow (the send queue
holds about a second at most, the socket little more), the pictures left out go whole up to the
source's next key picture, no sound is lost, and the episode is told once.

Needs CORVANE_BUILD_DIR (the build folder, for tests/strevo_push); media is made with ffmpeg.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../app/tests/e2e"))
from harness import nginx  # noqa: E402
from harness.flv_follow import FlvFollower  # noqa: E402
from harness.tcp_throttle import TcpThrottle  # noqa: E402

PUSH = os.path.join(os.environ.get("CORVANE_BUILD_DIR", "build"), "tests", "strevo_push")
SECONDS = 14
QUEUE_BOUND_MS = 1000
LATE = 2.5  # seconds from hand-over to the server, p95: queue, socket and the link's buffer


def encode(args, path):
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + args + [path], check=True, timeout=120)
    return path


def test_a_slow_server_costs_whole_pictures_not_delay_or_sound(tmp_path):
    # Noise keeps x264 at its rate: about 1 Mbit/s of pictures, a key picture every 2 s.
    video = encode(["-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-t", "10", "-vf",
                    "noise=alls=30:allf=t+u", "-c:v", "libx264", "-preset", "veryfast", "-tune",
                    "zerolatency", "-g", "50", "-b:v", "1000k", "-maxrate", "1000k", "-bufsize",
                    "500k", "-pix_fmt", "yuv420p", "-x264-params", "repeat-headers=1", "-f",
                    "h264"], str(tmp_path / "noise.h264"))
    sound = encode(["-f", "lavfi", "-i", "sine=f=440:sample_rate=44100", "-t", "10", "-ac", "2",
                    "-c:a", "aac", "-b:a", "128k", "-f", "adts"], str(tmp_path / "sound.aac"))
    rate = os.path.getsize(video) / 10 + os.path.getsize(sound) / 10
    with nginx.Nginx() as server, TcpThrottle(server.rtmp_port, rate=rate * 0.4,
                                              receive_buffer=16 * 1024) as link:
        url = "rtmp://127.0.0.1:%d/live/slow" % link.port
        follower = FlvFollower(server, "slow").start()
        done = subprocess.run([PUSH, url, video, sound, "25", str(SECONDS), "handover"],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        [recording] = nginx.wait_until(lambda: server.recordings("slow"), 10)
        # What the socket still held goes on after the pusher's end.
        ended = nginx.wait_until(lambda: "slow" not in server.publishers(), 10)
        tags = follower.stop()
        info = nginx.probe(recording)
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", recording, "-f", "null", "-"],
                                 capture_output=True, text=True, timeout=120)

    # Picture k is handed over at the k-th "handover" line and stamped 40 ms * k after the first,
    # counted from the key picture the session asked for first (those within its hold are not
    # sent).
    given = lines.index("key given")
    handed = [int(l.split()[1]) for l in lines[given:] if l.startswith("handover ")]
    pictures = [t for t in tags if t.kind == "video" and not t.header]
    assert pictures, lines
    late = sorted((t.arrival_ns - handed[round((t.dts - pictures[0].dts) / 40)]) / 1e9
                  for t in pictures)
    assert late[int(len(late) * 0.95)] <= LATE, late
    assert ended, "still publishing 10 s after the end"

    waits = [int(l.split()[1]) for l in lines if l.startswith("event ") and l.split()[1].isdigit()]
    assert len(waits) >= SECONDS - 3, lines
    # The oldest unit's wait, once a second: the bound and one picture's write at most.
    assert max(waits) <= QUEUE_BOUND_MS + 500, waits
    assert sum(1 for l in lines if l.startswith("event congestion ")) == 1, lines
    dropped = sum(int(l.split()[2]) for l in lines if l.startswith("event dropped "))
    assert dropped >= 25, lines
    assert "key wanted" in lines
    assert "disconnect" not in lines

    packets = info["packets"]
    sound_times = [float(p["dts_time"]) for p in packets if p["codec_type"] == "audio"]
    assert max(b - a for a, b in zip(sound_times, sound_times[1:])) < 0.05, "sound was lost"
    assert len(sound_times) >= (SECONDS - 2) * 44100 / 1024, len(sound_times)
    assert decoded.returncode == 0 and decoded.stderr == "", decoded.stderr
