"""System sound when the sound server comes late, with the real program, a local nginx-rtmp,
Xvfb and a private PulseAudio playing a tone into the speakers: down when the program starts and
up on the same socket 2 s later, before a desktop live begins (the encoder then takes the system
sound alone), the tone is heard within seconds of the live's start, as it is with the server up
from the start; and in both it comes back after the server is restarted mid-live."""
import os
import threading
import time

import pytest

from harness import recording
from harness.late_pulse import LatePulseServer
from harness.live_session import LiveSession

SYSTEM_TONE = 880
HEARD = 1000          # the tone's amplitude in the recording, well above silence
HEARD_WITHIN_MS = 5000
LATE_BY = 2.0         # seconds between the program's start and the server's


def heard_from(windows, at_ms):
    """The first window (stream ms) at or after at_ms in which the tone is heard, else None."""
    return next((offset for offset, amplitude in windows
                 if offset >= at_ms and amplitude >= HEARD), None)


@pytest.mark.parametrize("late", [True, False], ids=["late-server", "server-up-at-start"])
def test_system_sound_follows_a_late_and_a_restarted_sound_server(late, monkeypatch):
    pulse = LatePulseServer().prepare()
    if not late:
        pulse.launch()
        pulse.play_tone("speakers", SYSTEM_TONE)
    # The program talks to this server only, and LiveSession starts none of its own.
    monkeypatch.setenv("PULSE_SERVER", pulse.env["PULSE_SERVER"])
    marks = {}
    try:
        with LiveSession(camera=False, microphone=False, desktop=True,
                         env={k: pulse.env[k] for k in ("PULSE_RUNTIME_PATH", "PULSE_COOKIE")}
                         ) as live:
            if late:
                time.sleep(LATE_BY)
                pulse.launch()
                pulse.play_tone("speakers", SYSTEM_TONE)

            def restart_mid_live():
                time.sleep(5)
                pulse.kill()
                time.sleep(2)
                pulse.restart()
                marks["restart"] = time.monotonic()
                pulse.play_tone("speakers", SYSTEM_TONE)

            def on_live(pid):
                marks["live"] = time.monotonic()
                marks["thread"] = threading.Thread(target=restart_mid_live)
                marks["thread"].start()

            try:
                report = live.run(seconds=16, on_live=on_live)
            finally:
                if "thread" in marks:
                    marks["thread"].join()
            sound = recording.decoded_sound(report.recording)
            texts = live.installation.log_texts()
    finally:
        pulse.close()

    windows = recording.tone_windows(sound, SYSTEM_TONE)
    first = heard_from(windows, 0)
    restart_ms = (marks["restart"] - marks["live"]) * 1000
    back = heard_from(windows, restart_ms)
    last = recording.tone_amplitude(sound[-5 * recording.SOUND_RATE:], SYSTEM_TONE)
    print("tone first heard at %s ms of the live; server restarted at %.0f ms, tone back at %s "
          "ms; amplitude over the last 5 s %.0f" % (first, restart_ms, back, last))
    assert first is not None and first <= HEARD_WITHIN_MS, "the tone is not heard after the start"
    assert back is not None and back - restart_ms <= HEARD_WITHIN_MS, "the tone did not come back"
    assert last >= HEARD
    # While it waited, one warning said so, not one a try.
    assert texts.count("start sys capture failed.") == (1 if late else 0)
