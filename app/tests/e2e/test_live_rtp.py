"""A whole live over RTP with the real program, driven by a front end, streamed to the harness's
RTP receiver, which checks every packet; what it rebuilt is probed."""
import asyncio
import json
import subprocess

from harness.frontend import Frontend
from harness.live_session import LIVE_ID, LiveSession
from harness.rtp_receiver import RtpReceiver


def probe_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", path],
                         capture_output=True, check=True, timeout=120).stdout
    return json.loads(out)["streams"][0]


def audio_steps(stats):
    return {int(step): count for step, count in stats["audio_steps"].items()}


class RtpLive(LiveSession):
    def __enter__(self):
        super().__enter__()
        self.receiver = RtpReceiver()
        self._owned.append(self.receiver)
        return self

    async def session(self, seconds):
        async with Frontend.connect(self.url) as fe:
            fe.start_heartbeat()
            await fe.send(100, {"liveId": LIVE_ID, "streamType": 1})
            await fe.expect(100)
            await fe.send(101, {"streamServersInfo": [{
                "id": "local", "ips": ["127.0.0.1"], "rtpPort": self.receiver.rtp_port,
                "httpPort": self.receiver.http_port}]})
            await fe.expect(200)
            check = await fe.expect(101, timeout=90)
            assert check["code"] == 1 and check["data"], check
            for type_ in (115, 116, 114):
                await fe.send(type_, {"enable": 1})
                await fe.expect(type_)
            await fe.send(110, {"state": 2})
            started = await fe.expect(110, timeout=60)
            assert started["code"] == 1, started
            await asyncio.sleep(seconds)
            stats = self.receiver.stats()
            await fe.send(110, {"state": 3})
            await fe.expect(110, timeout=30)
            await fe.send(110, {"state": 4})
            await asyncio.wait_for(fe.closed.wait(), 30)
            return [entry["liveUrl"] for entry in check["data"]], stats


def test_a_live_reaches_the_rtp_server_under_the_ssrc_it_was_told(tmp_path):
    with RtpLive() as live:
        urls, stats = asyncio.run(asyncio.wait_for(live.session(8), 240))
        print({k: (len(v) if isinstance(v, list) else v) for k, v in stats.items()}, urls)
        assert stats["errors"] == [], stats["errors"]
        assert len(stats["ssrcs"]) == 1
        assert urls == ["rtp://127.0.0.1:%d/%d" % (live.receiver.rtp_port, stats["ssrcs"][0])]
        assert stats["first_pictures"][0]["key"]
        pictures, frames = stats["video_ms"], stats["audio_ms"]
        seconds = (pictures[-1] - pictures[0]) / 1000
        assert seconds >= 5
        assert 18 <= len(pictures) / seconds <= 27
        assert 38 <= len(frames) / ((frames[-1] - frames[0]) / 1000) <= 46
        video = probe_frames(stats["h264"])
        assert video["codec_name"] == "h264" and (video["width"], video["height"]) == (1920, 1080)
        assert int(video["nb_read_frames"]) >= len(pictures) - 2
        audio = probe_frames(stats["aac"])
        assert audio["codec_name"] == "aac" and audio["profile"] == "LC"
        assert int(audio["sample_rate"]) == 44100 and audio["channels"] == 2
        assert int(audio["nb_read_frames"]) >= len(frames) - 2
        # The receiver checked every step; a live without gaps steps by one frame throughout.
        print("AAC timestamp steps (ticks: count):", audio_steps(stats))
        assert audio_steps(stats) == {1024: len(frames) - 1}


def test_pictures_of_several_slices_carry_one_marker_each():
    """The encoder cuts each picture into four slices, each its own unit on the bus: only the
    last packet of the last slice may carry the marker bit (the receiver checks every packet)."""
    with RtpLive(desktop=False, env={"VOXA_VIDEO_ENCODER_TEST": "slices=4"}) as live:
        _, stats = asyncio.run(asyncio.wait_for(live.session(6), 240))
        print({k: (len(v) if isinstance(v, list) else v) for k, v in stats.items()})
        assert stats["errors"] == [], stats["errors"]
        # One marker per picture: the pictures counted by their markers are the pictures decoded.
        pictures = stats["video_ms"]
        assert len(pictures) >= 30
        assert int(probe_frames(stats["h264"])["nb_read_frames"]) >= len(pictures) - 2
