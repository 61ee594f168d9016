"""The RTMP library against a real nginx-rtmp: what arrives, reconnection, and a silent server.

Needs CORVANE_BUILD_DIR (the build folder, for tests/strevo_push); media is made with ffmpeg.
"""
import collections
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../app/tests/e2e/harness"))
import nginx  # noqa: E402
import recording  # noqa: E402
from rtmp_player import Player, time_going_back  # noqa: E402
from tcp_gate import TcpGate  # noqa: E402
from tcp_tap import TcpTap  # noqa: E402

PUSH = os.path.join(os.environ.get("CORVANE_BUILD_DIR", "build"), "tests", "strevo_push")
# A session takes pictures from a key picture handed over this long after it began (s): what
# joins the stream at its start is there by then.
HOLD = 0.2


def encode(args, path):
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + args + [path], check=True, timeout=120)
    return path


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    d = tmp_path_factory.mktemp("media")
    x264 = ["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "50",
            "-pix_fmt", "yuv420p", "-x264-params", "repeat-headers=1", "-f", "h264"]
    return {
        "small": encode(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "10"] + x264,
                        str(d / "small.h264")),
        "large": encode(["-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-t", "10"] + x264,
                        str(d / "large.h264")),
        # Every picture a key picture, so whichever picture a loss leaves behind could open the
        # next session.
        "keys": encode(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "10"]
                       + [a if a != "50" else "1" for a in x264], str(d / "keys.h264")),
        # One slice per picture, and four, each slice handed over as its own unit.
        "single": encode(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "10",
                          "-threads", "1"] + x264, str(d / "single.h264")),
        "sliced": encode(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "10",
                          "-threads", "1"]
                         + [a if a != "repeat-headers=1" else "repeat-headers=1:slices=4"
                            for a in x264], str(d / "sliced.h264")),
        "aac": encode(["-f", "lavfi", "-i", "sine=f=440:sample_rate=44100", "-t", "10", "-ac", "2",
                       "-c:a", "aac", "-b:a", "128k", "-f", "adts"], str(d / "sound.aac")),
    }


def push(url, media, seconds, *options, timeout=120, video="small"):
    """Runs the pusher; returns [(seconds since start, line)]."""
    start = time.monotonic()
    proc = subprocess.Popen([PUSH, url, media[video], media["aac"], "25", str(seconds)] +
                            list(options), stdout=subprocess.PIPE, text=True)
    lines = []
    try:
        for line in proc.stdout:
            lines.append((time.monotonic() - start, line.strip()))
        proc.wait(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, lines
    return lines


def events(lines):
    return [l for _, l in lines if not l.startswith(("log ", "event ", "status ", "key "))]


def streams(info):
    return {s["codec_type"]: s for s in info["streams"]}


def check_monotonic(packets):
    last = {}
    for p in packets:
        t = int(p["dts"])
        assert t >= last.get(p["codec_type"], -1), p
        last[p["codec_type"]] = t


def test_stream_arrives_whole_across_a_size_switch_and_the_pts_wrap(media):
    with nginx.Nginx() as server:
        # The 32-bit millisecond clock wraps 2 s into the stream.
        lines = push(server.rtmp_url("wrap"), media, 6, "switch=%s:3" % media["large"],
                     "pts-base=%d" % (2**32 - 2000))
        assert events(lines)[:2] == ["connected", "start 1"]
        assert "disconnect" not in events(lines)
        assert any(l.startswith("event ") for _, l in lines)
        assert all("wrap" not in l for _, l in lines if l.startswith("log ")), "stream key logged"
        [recording] = nginx.wait_until(lambda: server.recordings("wrap"), 10)
        info = nginx.probe(recording)
        s = streams(info)
        assert s["video"]["codec_name"] == "h264"
        assert (s["audio"]["codec_name"], s["audio"]["profile"]) == ("aac", "LC")
        assert (s["audio"]["sample_rate"], s["audio"]["channels"]) == ("44100", 2)
        packets = info["packets"]
        counts = collections.Counter(p["codec_type"] for p in packets)
        assert abs(counts["video"] - (150 - HOLD * 25)) <= 4, counts
        assert abs(counts["audio"] - (6 - HOLD) * 44100 / 1024) <= 6, counts
        check_monotonic(packets)
        first_video = next(p for p in packets if p["codec_type"] == "video")
        assert first_video["flags"].startswith("K")
        # No jump at the wrap: the recording spans the pushed time.
        assert 5.5 <= float(packets[-1]["dts_time"]) <= 6.5
        frames = nginx.probe_frames(recording)
        sizes = [(f["width"], f["height"]) for f in frames]
        assert sizes[0] == (320, 240) and sizes[-1] == (640, 360)
        assert sorted(set(sizes)) == [(320, 240), (640, 360)]


def test_dropped_publisher_reconnects_into_a_new_session(media):
    with nginx.Nginx() as server:
        result = {}
        worker = threading.Thread(target=lambda: result.update(
            lines=push(server.rtmp_url("drop"), media, 8)))
        worker.start()
        assert nginx.wait_until(lambda: "drop" in server.publishers(), 10)
        time.sleep(2)
        assert server.drop_publisher("drop")
        worker.join(60)
        seen = events(result["lines"])
        assert seen[:2] == ["connected", "start 1"]
        assert seen[2:5] == ["disconnect", "reconnecting 1", "connected"], seen
        recordings = nginx.wait_until(lambda: len(server.recordings("drop")) == 2 and
                                      server.recordings("drop"), 10)
        assert recordings, os.listdir(server.record_dir)
        second = nginx.probe(recordings[1])
        video = [p for p in second["packets"] if p["codec_type"] == "video"]
        assert len(video) > 25 and video[0]["flags"].startswith("K")
        check_monotonic(second["packets"])


def test_a_picture_left_by_a_loss_does_not_lead_the_next_session(media):
    """The caller hands media over only while connected, as the program's publisher does: the
    picture being gathered when the loss came is never finished before the reconnect. Sent then,
    it opened the new session with a time from before the loss, a second ahead of the rest."""
    with nginx.Nginx() as server:
        result = {}
        worker = threading.Thread(target=lambda: result.update(
            lines=push(server.rtmp_url("gated"), media, 7, "gate", video="keys")))
        worker.start()
        assert nginx.wait_until(lambda: "gated" in server.publishers(), 10)
        time.sleep(2)
        assert server.drop_publisher("gated")
        worker.join(60)
        assert events(result["lines"])[2:5] == ["disconnect", "reconnecting 1", "connected"]
        recordings = nginx.wait_until(lambda: len(server.recordings("gated")) == 2 and
                                      server.recordings("gated"), 10)
        assert recordings, os.listdir(server.record_dir)
        packets = nginx.probe(recordings[1])["packets"]
        video = [float(p["dts_time"]) for p in packets if p["codec_type"] == "video"]
        audio = [float(p["dts_time"]) for p in packets if p["codec_type"] == "audio"]
        assert len(video) > 25
        assert max(b - a for a, b in zip(video, video[1:])) < 0.5, video[:3]
        assert abs(video[0] - audio[0]) < 0.5, (video[:2], audio[:2])


def test_each_picture_goes_out_without_waiting_for_the_next(media):
    """One picture a second: each must reach the server at once, not when the next one is
    handed over a second later."""
    with nginx.Nginx() as server:
        proc = subprocess.Popen([PUSH, server.rtmp_url("lone"), media["small"], media["aac"], "1",
                                 "6"], stdout=subprocess.PIPE, text=True)
        try:
            started = None
            for line in proc.stdout:
                if line.startswith("start "):
                    started = time.monotonic()
                    break
            assert started is not None
            arrivals = []
            deadline = started + 5.5
            while time.monotonic() < deadline:
                recordings = server.recordings("lone")
                count = nginx.coded_pictures(recordings[-1]) if recordings else 0
                while len(arrivals) < count:
                    arrivals.append(time.monotonic())
                time.sleep(0.01)
        finally:
            proc.kill()
            proc.wait()
        # Picture k is handed over k seconds after the start (a little before "start" is read);
        # the first, within the session's hold, is not sent.
        waits = sorted(at - (started + k + 1) for k, at in enumerate(arrivals))
        assert len(waits) >= 4, waits
        assert waits[len(waits) // 2] < 0.5, waits


def test_sound_that_comes_before_a_slow_first_picture_still_starts_with_it(media):
    # The pictures reach the adapter 300 ms after their stamps; the sound stamped from the first
    # picture on, which came while it was on its way, must not be lost.
    with nginx.Nginx() as server:
        push(server.rtmp_url("late"), media, 3, "video-late=300")
        [path] = nginx.wait_until(lambda: server.recordings("late"), 10)
        offset = recording.start_offset(recording.read_tags(path))
        assert offset is not None and 0 <= offset <= 30, offset


def handovers(lines):
    """[(steady-clock ns, units)] of the pictures handed over from the key picture that the
    session asked for first on (the ones before, within its hold, are not sent)."""
    asked = next(i for i, (_, l) in enumerate(lines) if l == "key given")
    return [tuple(int(w) for w in l.split()[1:]) for _, l in lines[asked:]
            if l.startswith("handover ")]


def socket_waits(lines, arrivals):
    """For each picture handed over after the first second: the ms from its last unit's hand-over
    to the next bytes on the server's socket."""
    given = handovers(lines)
    start = given[0][0] + 1_000_000_000
    waits = []
    for at, _ in given:
        if at < start:
            continue
        sent = [t for t, _ in arrivals if t >= at]
        waits.append((sent[0] - at) / 1e6 if sent else float("inf"))
    return waits


def median(values):
    return sorted(values)[len(values) // 2]


@pytest.mark.parametrize("video,slices", [("single", 1), ("sliced", 4)])
def test_a_picture_reaches_the_socket_with_its_last_unit(media, video, slices):
    """Without sound on the connection, the first bytes after a picture's hand-over are that
    picture: they must follow its marked last unit at once, with no wait for a quiet spell or the
    next picture, and every picture goes out as one tag holding all its slices."""
    with nginx.Nginx() as server, TcpTap(server.rtmp_port) as tap:
        url = "rtmp://127.0.0.1:%d/live/%s" % (tap.port, video)
        lines = push(url, media, 4, "no-sound", "handover", video=video)
        waits = socket_waits(lines, tap.arrivals())
        [recording] = nginx.wait_until(lambda: server.recordings(video), 10)
        tags = nginx.wait_until(lambda: len(nginx.picture_slices(recording)) >= len(handovers(lines)) and
                                nginx.picture_slices(recording), 10)
    print("ms from the last unit to the socket: median %.3f, 90%% %.3f, max %.3f over %d pictures"
          % (median(waits), sorted(waits)[len(waits) * 9 // 10], max(waits), len(waits)))
    assert sorted(units for _, units in handovers(lines))[1] == slices  # a picture without sets
    assert len(waits) >= 60, waits
    # A picture held back for a quiet spell of 5 ms would wait longer; the margin is for a loaded
    # machine.
    assert median(waits) < 2.5, sorted(waits)
    assert len(tags) == len(handovers(lines)) and set(tags) == {slices}, tags


def test_an_unmarked_picture_goes_out_whole_with_the_next_pictures_first_unit(media):
    with nginx.Nginx() as server:
        lines = push(server.rtmp_url("unmarked"), media, 3, "no-sound", "handover", "no-mark",
                     video="sliced")
        [recording] = nginx.wait_until(lambda: server.recordings("unmarked"), 10)
        tags = nginx.wait_until(lambda: len(nginx.picture_slices(recording)) >= len(handovers(lines)) - 1
                                and nginx.picture_slices(recording), 10)
    # Each picture leaves whole when the next one begins; the last waits for a next that never
    # comes.
    assert len(tags) == len(handovers(lines)) - 1 and set(tags) == {4}, tags


def test_audio_only_mode_sends_sound_alone(media):
    with nginx.Nginx() as server:
        push(server.rtmp_url("sound"), media, 3, "audio-only")
        [recording] = nginx.wait_until(lambda: server.recordings("sound"), 10)
        info = nginx.probe(recording)
        assert set(streams(info)) == {"audio"}
        assert len(info["packets"]) >= 3 * 43 - 6


def test_silent_server_fails_the_start_and_the_adapter_still_ends_promptly(media):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    accepted = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                accepted.append(listener.accept()[0])  # and never answer
            except socket.timeout:
                pass

    acceptor = threading.Thread(target=accept)
    acceptor.start()
    try:
        url = "rtmp://127.0.0.1:%d/live/silent" % listener.getsockname()[1]
        lines = push(url, media, 1)
    finally:
        stop.set()
        acceptor.join()
        for c in accepted:
            c.close()
        listener.close()
    seen = events(lines)
    assert "start 0" in seen and "connected" not in seen
    assert seen[-1] == "destroyed"
    stopping = next(t for t, l in lines if l == "stopping")
    destroyed = next(t for t, l in lines if l == "destroyed")
    assert destroyed - stopping < 8, "the destructor waited on the silent server"
    assert accepted
    warnings = [l for _, l in lines if l.startswith("log 1 ")]
    assert len(warnings) == 1 and warnings[0].startswith(
        "log 1 cannot publish to %s: timed out (" % url.replace("silent", "***")), warnings


def test_sound_stamped_before_the_first_picture_is_dropped_not_squeezed(media):
    """The sound starts 100 ms (in stamps) before the pictures and reaches the adapter 150 ms
    late, after the first picture: each frame keeps its own time, one frame of 1024 samples a
    step, and the sound starts with the first picture."""
    with nginx.Nginx() as server:
        push(server.rtmp_url("lead"), media, 3, "sound-lead=100", "audio-late=150")
        [path] = nginx.wait_until(lambda: server.recordings("lead"), 10)
        tags = recording.read_tags(path)
    steps = recording.audio_steps(tags)
    assert steps and min(steps) >= 22 and max(steps) <= 25, steps
    offset = recording.start_offset(tags)
    # The first frame stamped at or after the picture: 1024 samples apart at most.
    assert offset is not None and 0 <= offset <= 24, offset


def test_a_new_adapter_to_the_same_url_continues_the_timeline_from_a_key_picture(media):
    """A player stays on the server while the publication is replaced: its stamps never go
    back, and the new session asks for a key picture, so the pictures go on once its hold has
    passed instead of at the source's next scheduled key picture (2 s apart)."""
    with nginx.Nginx() as server:
        url = server.rtmp_url("renew")
        player = Player(url)
        lines = push(url, media, 6, "renew=3")
        time.sleep(1)
        packets = player.packets()
    assert [l for _, l in lines if l in ("connected", "key wanted")] == ["connected", "key wanted"] * 2
    assert time_going_back(packets) == []
    # The player may join a key picture late; it must see the renewal at 3 s.
    video = [p.dts for p in packets if p.kind == "video"]
    assert video and video[0] <= 2500 and 5500 <= video[-1] <= 6500, video[:1] + video[-1:]
    gaps = [b - a for a, b in zip(video, video[1:])]
    assert max(gaps) <= 200 + HOLD * 1000, max(gaps)



def test_a_publication_long_after_the_last_one_to_the_url_is_sent(media):
    """A later publication to the same URL in a process that has run for weeks: its stamps are
    past the half-range of the 32-bit millisecond clock from the last session's. Its pictures and
    sound go out, with stamps that rise from its first key picture."""
    with nginx.Nginx() as server:
        lines = push(server.rtmp_url("later"), media, 4, "renew=2", "renew-leap=2200000000")
        assert [l for _, l in lines if l == "connected"] == ["connected"] * 2, lines
        recordings = nginx.wait_until(lambda: len(server.recordings("later")) == 2 and
                                      server.recordings("later"), 10)
        assert recordings, server.recordings("later")
        tags = recording.read_tags(recordings[1])
    video = recording.media(tags, recording.VIDEO)
    audio = recording.media(tags, recording.AUDIO)
    assert len(video) >= 25 and len(audio) >= 40, (len(video), len(audio))
    times = [t.time for t in video]
    assert times == sorted(times) and times[-1] - times[0] >= 1000, times[:1] + times[-1:]

def shut_after_the_greeting(c):
    c.settimeout(2)
    c.recv(1537)
    c.shutdown(socket.SHUT_WR)
    return c  # kept open: the client reads the end


def reset(c):
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def garble(c):
    c.settimeout(2)
    c.recv(1537)
    c.sendall(bytes(range(256)) * 13)
    return c


def _amf(value):
    if isinstance(value, str):
        return b"\x02" + struct.pack(">H", len(value)) + value.encode()
    if isinstance(value, dict):
        body = b"".join(struct.pack(">H", len(k)) + k.encode() + _amf(v) for k, v in value.items())
        return b"\x03" + body + b"\x00\x00\x09"
    if value is None:
        return b"\x05"
    return b"\x00" + struct.pack(">d", value)


def _send_command(c, *values):
    body = b"".join(_amf(v) for v in values)  # under the default chunk size of 128
    c.sendall(b"\x03" + b"\x00\x00\x00" + struct.pack(">I", len(body))[1:] + b"\x14" +
              b"\x00\x00\x00\x00" + body)


def _commands(c):
    """The client's AMF0 commands as (name, transaction id), read off its chunk stream."""
    chunk, headers, partial = 128, {}, {}
    while True:
        first = c.recv(1, socket.MSG_WAITALL)
        if not first:
            return
        fmt, csid = first[0] >> 6, first[0] & 0x3f
        if csid == 0:
            csid = 64 + c.recv(1, socket.MSG_WAITALL)[0]
        elif csid == 1:
            b = c.recv(2, socket.MSG_WAITALL)
            csid = 64 + b[0] + 256 * b[1]
        size = {0: 11, 1: 7, 2: 3, 3: 0}[fmt]
        h = c.recv(size, socket.MSG_WAITALL) if size else b""
        length, kind = headers.get(csid, (0, 0))
        if fmt <= 1:
            length, kind = int.from_bytes(h[3:6], "big"), h[6]
        if size and h[:3] == b"\xff\xff\xff":
            c.recv(4, socket.MSG_WAITALL)
        headers[csid] = (length, kind)
        got = partial.get(csid, b"")
        got += c.recv(min(chunk, length - len(got)), socket.MSG_WAITALL)
        if len(got) < length:
            partial[csid] = got
            continue
        partial[csid] = b""
        if kind == 1:
            chunk = struct.unpack(">I", got[:4])[0]
        elif kind == 0x14 and got[:1] == b"\x02":
            n = struct.unpack(">H", got[1:3])[0]
            yield got[3:3 + n].decode(), struct.unpack(">d", got[4 + n:12 + n])[0]


def releasestream_answered_with_an_error_then_reset(c):
    """A server that answers releaseStream with an error (which the client passes over, as
    servers that know no such call do), then drops the connection before any publish."""
    c.settimeout(3)
    c.recv(1537, socket.MSG_WAITALL)
    c.sendall(b"\x03" + bytes(1536) * 2)
    c.recv(1536, socket.MSG_WAITALL)
    for name, txid in _commands(c):
        if name == "connect":
            _send_command(c, "_result", txid, {"fmsVer": "FMS/3,0,1,123"},
                          {"level": "status", "code": "NetConnection.Connect.Success"})
        elif name == "releaseStream":
            _send_command(c, "_error", txid, None, {"level": "error", "code": "NetConnection.Call.Failed",
                                                    "description": "Specified stream not found"})
        elif name == "createStream":
            reset(c)
            return None


class Listener:
    """A TCP server on loopback that treats each connection with `answer` (which returns the
    connection to keep open, or None)."""

    def __init__(self, answer):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.kept = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(answer,))
        self.thread.start()

    def _run(self, answer):
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                c = self.sock.accept()[0]
            except socket.timeout:
                continue
            try:
                kept = answer(c)
            except OSError:
                kept = None
            if kept:
                self.kept.append(kept)

    def close(self):
        self.stop.set()
        self.thread.join()
        for c in self.kept:
            c.close()
        self.sock.close()


@pytest.mark.parametrize("answer,reason", [
    (None, "refused"),
    (reset, "reset"),
    (shut_after_the_greeting, "closed by the server"),
    (garble, "handshake failed"),
    # The error that the client passes over is no refusal of the publish.
    (releasestream_answered_with_an_error_then_reset, "handshake failed"),
], ids=["refused", "reset", "closed", "handshake", "passed-over-error"])
def test_a_run_of_failed_attempts_is_one_warning_with_the_server_and_the_reason(media, answer,
                                                                               reason):
    listener = Listener(answer) if answer else None
    if listener:
        port = listener.port
    else:
        with socket.socket() as s:  # a port nothing listens on
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
    try:
        lines = push("rtmp://127.0.0.1:%d/live/secret" % port, media, 4)
    finally:
        if listener:
            listener.close()
    logged = [l for _, l in lines if l.startswith("log ")]
    assert all("secret" not in l for l in logged), "stream key logged"
    failures = [l for l in logged if "cannot publish" in l]
    assert failures[0].startswith(
        "log 1 cannot publish to rtmp://127.0.0.1:%d/live/***: %s (" % (port, reason)), logged
    # The further attempts of the run (the library's own retries) are information only.
    assert all(l.startswith("log 0 ") for l in failures[1:]), logged
    assert len(failures) > 1 or answer is garble, logged  # the garbled greeting takes long


def test_sessions_of_one_url_that_overlap_go_on_one_timeline(media):
    """A new adapter to a URL while the older one still publishes (a replaced server list whose
    publisher lives on): the two sessions share the URL's timeline, so the session after them goes
    on from the last unit either sent and a player that stayed sees no stamp go back. The
    connections reach two servers in turn, each taking one publication at a time, so the first
    session and the third meet at one."""
    with nginx.Nginx() as first, nginx.Nginx() as second:
        gate = TcpGate("forward", [first.rtmp_port, second.rtmp_port])
        try:
            player = Player(first.rtmp_url("overlap"))
            lines = push("rtmp://127.0.0.1:%d/live/overlap" % gate.port, media, 7, "overlap=2.5")
            time.sleep(1)
            packets = player.packets()
        finally:
            gate.close()
    assert [l for _, l in lines if l == "connected"] == ["connected"] * 3, lines
    assert time_going_back(packets) == []
    video = [p.dts for p in packets if p.kind == "video"]
    assert video and video[0] <= 2500 and video[-1] >= 6000, video[:1] + video[-1:]
