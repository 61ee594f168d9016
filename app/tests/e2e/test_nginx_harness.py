"""The harness's nginx-rtmp: it starts for any user, keeps every file it writes in its own
prefix, and a start that fails says why. And its GStreamer player plays what it serves."""
import os
import socket
import subprocess
import sys

import pytest

from harness import nginx
from harness.gst_player import GstPlayer
from harness.nginx import Nginx, http_get, wait_until
from harness.xvfb import end

HARNESS = os.path.dirname(os.path.abspath(nginx.__file__))
UNPRIVILEGED = "nobody"

# Starts a server, fetches its liveness page, opens its RTMP port and stops it; prints "ok".
SERVE_ONCE = """
import socket, sys
sys.path.insert(0, %r)
from nginx import Nginx, http_get
with Nginx() as server:
    assert http_get(server.http_url("alive.html"))[0] == 200
    socket.create_connection(("127.0.0.1", server.rtmp_port), timeout=5).close()
print("ok")
""" % HARNESS


def test_an_unprivileged_user_runs_the_server():
    command = [sys.executable, "-c", SERVE_ONCE]
    if os.geteuid() == 0:
        # As a user who may write nowhere but the temporary folder, so that any file nginx
        # opened outside its prefix (a default log) fails the start.
        command = ["/usr/sbin/runuser", "-u", UNPRIVILEGED, "--"] + command
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, cwd="/tmp",
                          env={"PATH": "/usr/bin:/bin", "HOME": "/tmp", "LANG": "C.UTF-8"})
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


@pytest.fixture
def taken_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


@pytest.mark.parametrize("fault,reason", [
    ("module", "ngx_rtmp_module_missing.so"),   # reported before the configuration is read
    ("port", "Address already in use"),         # reported once it is
])
def test_a_failed_start_reports_nginx_own_reason(monkeypatch, taken_port, fault, reason):
    if fault == "module":
        monkeypatch.setattr(nginx, "MODULE", "/nonexistent/ngx_rtmp_module_missing.so")
    else:
        monkeypatch.setattr(nginx, "free_port", lambda: taken_port)
    server = Nginx()
    try:
        with pytest.raises(RuntimeError) as failed:
            server.start(attempts=2)
        message = str(failed.value)
        assert message.startswith("nginx did not start: ") and reason in message, message
        assert "[emerg]" in message
    finally:
        server.close()


def test_the_start_reason_is_that_of_the_last_start_only():
    with Nginx() as server:
        with open(os.path.join(server.prefix, "error.log"), "a") as f:
            f.write("2026/01/01 00:00:00 [emerg] 1#1: an old complaint\n")
        server.restart()
        assert "an old complaint" not in server.start_error()
        assert http_get(server.http_url("alive.html"))[0] == 200


def test_the_gstreamer_player_plays_a_publication_that_has_no_sound_yet():
    """A player that joins before the first sound frame (a live's first moments, a loaded
    machine) still gets the pictures: its sinks do not wait for a track that has not come."""
    with Nginx() as server:
        url = server.rtmp_url("pictures")
        publisher = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi",
             "-i", "testsrc=size=320x240:rate=25", "-c:v", "libx264", "-g", "25", "-f", "flv", url],
            stdin=subprocess.DEVNULL)
        try:
            assert wait_until(lambda: "pictures" in server.publishers(), 30), "not publishing"
            player = GstPlayer(url)
            try:
                assert wait_until(lambda: player.count() >= 10, 30), (
                    "%d pictures: %s" % (player.count(), player.errors()[-2000:]))
            finally:
                player.close()
        finally:
            end(publisher)
