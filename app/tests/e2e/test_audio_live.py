"""The sound of a live as the server receives it, with the real program, a local nginx-rtmp, Xvfb
and a private PulseAudio: it starts with the first picture, also when the live starts right after
the program did, and it goes on without a gap while the sound server is killed and started again,
the test tone coming back once the server is, and at its own pace after the server stalls."""
import threading
import time

import pytest

from harness import recording
from harness.live_session import LiveSession

MIC_TONE, SYSTEM_TONE = 440, 880   # what LiveSession plays into the microphone and the speakers
HEARD = 1000                       # amplitude of the microphone's tone in the mix, well above noise
START_LIMIT_MS = 200
GAP_LIMIT_MS = 200
BACK_WITHIN_MS = 5000


def run_meddling(live, seconds, meddle, marks):
    """Runs the live for `seconds` with `meddle` on a thread of its own from the moment it is
    live (marks["live"]), and waits for it to end."""
    def on_live(pid):
        marks["live"] = time.monotonic()
        marks["thread"] = threading.Thread(target=meddle)
        marks["thread"].start()

    try:
        return live.run(seconds=seconds, on_live=on_live)
    finally:
        if "thread" in marks:
            marks["thread"].join()


def heard_from(windows, at_ms, start_ms):
    """The first window (stream ms) at or after at_ms in which the tone is heard, else None."""
    for offset, amplitude in windows:
        if start_ms + offset >= at_ms and amplitude >= HEARD:
            return start_ms + offset
    return None


@pytest.mark.parametrize("pause", [0.0, 4.0], ids=["right-after-start", "after-a-pause"])
def test_sound_starts_with_the_first_picture(pause):
    with LiveSession() as live:
        time.sleep(pause)
        report = live.run(seconds=6)
        tags = recording.read_tags(report.recording)
        sound = recording.decoded_sound(report.recording)
    offset = recording.start_offset(tags)
    ahead = recording.pictures_before_sound(tags)
    print("A/V start offset at the server: %s ms; %d pictures (%d ms of video) arrived first"
          % (offset, len(ahead), (ahead[-1] - ahead[0]) if ahead else 0))
    assert offset is not None and 0 <= offset <= START_LIMIT_MS
    # Nor do pictures lead the sound on the way: the first AAC frame comes with the first ones.
    assert not ahead or ahead[-1] - ahead[0] <= START_LIMIT_MS
    # The sound is the microphone's, not a stand-in: its tone is there by the end.
    last = sound[-recording.SOUND_RATE:]
    assert recording.tone_amplitude(last, MIC_TONE) >= HEARD


def test_sound_goes_on_across_a_sound_server_restart():
    marks = {}

    with LiveSession() as live:
        def break_sound_server():
            time.sleep(5)
            marks["kill"] = time.monotonic()
            live.pulse.kill()
            # Well over the microphone's 5 s watchdog, so the loss is reported too.
            time.sleep(7)
            live.pulse.restart()
            marks["restart"] = time.monotonic()
            live.tones += [live.pulse.play_tone("micfeed", MIC_TONE),
                           live.pulse.play_tone("speakers", SYSTEM_TONE)]

        report = run_meddling(live, 22, break_sound_server, marks)
        tags = recording.read_tags(report.recording)
        sound = recording.decoded_sound(report.recording)
        texts = live.installation.log_texts()

    audio = recording.media(tags, recording.AUDIO)
    video = recording.media(tags, recording.VIDEO)
    assert audio and video
    steps = recording.audio_steps(tags)
    windows = recording.tone_windows(sound, MIC_TONE)
    kill_ms = (marks["kill"] - marks["live"]) * 1000
    restart_ms = (marks["restart"] - marks["live"]) * 1000
    back_ms = heard_from(windows, restart_ms, audio[0].time)
    print("largest audio step %d ms; sound server killed at %.0f ms, back at %.0f ms; tone heard "
          "again at %s ms" % (max(steps), kill_ms, restart_ms, back_ms))

    assert heard_from(windows, 1000, audio[0].time) < kill_ms, "the tone is heard before the kill"
    assert max(steps) <= GAP_LIMIT_MS, "the audio track has a gap"
    assert audio[-1].time >= video[-1].time - 500, "the audio track runs to the end"
    assert back_ms is not None and back_ms - restart_ms <= BACK_WITHIN_MS
    # The loss is still reported to the front end.
    assert 18 in [error.get("errorCode") for error in report.errors]
    # One line for each capture's loss and one for its return, none for the tries between.
    lost = next(i for i, text in enumerate(texts) if "record stream on" in text)
    changes = [t for t in texts[lost:] if "record stream on" in t or t.startswith("capturing ")
               or "cannot reach the sound server" in t]
    assert sorted(c.split(":")[0] for c in changes) == sorted(
        ['record stream on "testmic" ended', 'record stream on "@DEFAULT_MONITOR@" ended',
         'capturing "testmic"', 'capturing "speakers.monitor"']), changes


def test_sound_keeps_its_pace_across_sound_server_stalls():
    """A sound server held up delivers what it missed at once when it goes on; the track has
    gone on with silence meanwhile, so that backlog must not stack the stamps nor add sound."""
    with LiveSession() as live:
        def stall_sound_server():
            for seconds in [0.3, 0.5, 1.0]:
                time.sleep(2)
                live.pulse.hold(seconds)

        report = run_meddling(live, 12, stall_sound_server, {})
        tags = recording.read_tags(report.recording)

    audio = [t.time for t in recording.media(tags, recording.AUDIO)]
    video = [t.time for t in recording.media(tags, recording.VIDEO)]
    assert audio and video
    steps = recording.audio_steps(tags)
    print("audio steps %d..%d ms; %d frames stamped over %d ms; video %d..%d ms"
          % (min(steps), max(steps), len(audio), audio[-1] - audio[0], video[0], video[-1]))
    # One frame of 1024 samples a step, never bunched at 1 ms steps.
    assert min(steps) >= 20 and max(steps) <= GAP_LIMIT_MS, steps
    # No more sound than time: the frames hold no more than the pictures span, and the track
    # ends with the pictures, not ahead of them.
    sent_ms = len(audio) * 1024 * 1000 / 44100
    assert sent_ms <= video[-1] - video[0] + 300, sent_ms
    assert audio[-1] <= video[-1] + 300
