"""A whole live over RTMP with the real program: synthetic camera, the desktop of a virtual
display and the sound of a private sound server, driven by a front end, streamed to a local
nginx-rtmp whose recording is probed."""
from harness import nginx
from harness.live_session import LiveSession


def test_a_live_reaches_the_server_with_both_streams_at_their_rates(tmp_path):
    with LiveSession() as live:
        report = live.run(seconds=10)
        print(report.summary())
        video, audio = report.stream("video"), report.stream("audio")
        assert video and video["codec_name"] == "h264"
        assert (video["width"], video["height"]) == (1920, 1080)  # the desktop wins
        assert audio and audio["codec_name"] == "aac" and audio["profile"] == "LC"
        assert int(audio["sample_rate"]) == 44100 and audio["channels"] == 2
        seconds = report.duration("video")
        assert seconds >= 7
        assert 18 <= report.count("video") / seconds <= 27
        assert 38 <= report.count("audio") / report.duration("audio") <= 46
        pts = [float(p["pts_time"]) for p in report.packets if p["codec_type"] == "video"]
        assert pts == sorted(pts)
        first = next(p for p in report.packets if p["codec_type"] == "video")
        assert "K" in first.get("flags", "")
        assert report.live_urls == [live.nginx.rtmp_url("corvanedemo")]
        assert report.pushes.get(202, 0) >= 8
        assert report.errors == []
        assert report.first_picture is not None and report.first_picture < 10
        assert report.first_sound_offset() is not None


def test_pictures_of_several_slices_reach_the_server_whole():
    """The encoder cuts each picture into four slices, each its own unit on the bus: every
    picture must still arrive as one tag holding all four."""
    with LiveSession(desktop=False, env={"VOXA_VIDEO_ENCODER_TEST": "slices=4"}) as live:
        report = live.run(seconds=6)
        print(report.summary())
        slices = nginx.picture_slices(report.recording)
        assert report.count("video") >= 30
        assert len(slices) == report.count("video") and set(slices) == {4}, slices
        assert report.errors == []
