"""Sound when the sound server comes late, with the real program, a local nginx-rtmp, Xvfb and a
private PulseAudio playing tones: down when the program starts and up on the same socket 2 s
later, before a desktop live begins (the encoder then takes the system sound alone), the system
tone is heard within seconds of the live's start, as it is with the server up from the start; in
both it comes back after the server is restarted mid-live. A microphone switched on while the
server is still down is reported as not opened (14), and is heard once the server is up."""
import asyncio
import threading
import time

import pytest

from harness import recording
from harness.devices import SYNTHETIC_CAMERA, go_live
from harness.frontend import Frontend
from harness.late_pulse import LatePulseServer
from harness.live_session import DrivenLive, LiveSession
from harness.nginx import wait_until
from harness.pulse import MIC_DESCRIPTION, MIC_SOURCE

SYSTEM_TONE, MIC_TONE = 880, 440
MICROPHONE_OPEN_FAILED = 14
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
    # The tone in each 100 ms of the last 5 s: a measure over the whole 5 s would hang on the
    # tone's exact pitch, which the sound's clock correction moves by a few hundredths of a
    # percent while it follows the restarted server's new timing.
    last = min(recording.tone_amplitude(sound[i:i + recording.SOUND_RATE // 10], SYSTEM_TONE)
               for i in range(len(sound) - 5 * recording.SOUND_RATE,
                              len(sound) - recording.SOUND_RATE // 10 + 1,
                              recording.SOUND_RATE // 10))
    print("tone first heard at %s ms of the live; server restarted at %.0f ms, tone back at %s "
          "ms; lowest amplitude in 100 ms of the last 5 s %.0f" % (first, restart_ms, back, last))
    assert first is not None and first <= HEARD_WITHIN_MS, "the tone is not heard after the start"
    assert back is not None and back - restart_ms <= HEARD_WITHIN_MS, "the tone did not come back"
    assert last >= HEARD
    # While it waited, one warning said so, not one a try.
    assert texts.count("start sys capture failed.") == (1 if late else 0)


def test_a_microphone_switched_on_before_the_sound_server_is_heard_once_it_answers(monkeypatch):
    pulse = LatePulseServer().prepare()
    monkeypatch.setenv("PULSE_SERVER", pulse.env["PULSE_SERVER"])
    marks = {}
    try:
        with DrivenLive(env={k: pulse.env[k] for k in ("PULSE_RUNTIME_PATH", "PULSE_COOKIE")}
                        ) as live:
            async def session():
                async with Frontend.connect(live.url) as fe:
                    async def not_opened():
                        push = await fe.expect(203, timeout=20)
                        assert push["data"]["errorCode"] == MICROPHONE_OPEN_FAILED, push

                    # Chosen as the front end remembers it: no microphone is listed yet.
                    await go_live(live, fe, {112: SYNTHETIC_CAMERA,
                                             113: {"id": MIC_SOURCE, "name": MIC_DESCRIPTION}},
                                  sources=(116, 114), on_enabled=not_opened)
                    marks["live"] = time.monotonic()
                    await asyncio.sleep(LATE_BY)
                    await asyncio.to_thread(pulse.launch)
                    pulse.play_tone("micfeed", MIC_TONE)
                    marks["arrival"] = time.monotonic()
                    await asyncio.sleep(10)
                    await live.switch(fe, 3)
                    return [e["data"].get("errorCode") for e in fe.of_type(203)]

            errors = asyncio.run(asyncio.wait_for(session(), 240))
            wait_until(lambda: "devices" not in live.nginx.publishers(), 20)
            sound = recording.decoded_sound(live.nginx.recordings("devices")[-1])
    finally:
        pulse.close()

    windows = recording.tone_windows(sound, MIC_TONE)
    arrival_ms = (marks["arrival"] - marks["live"]) * 1000
    heard = heard_from(windows, arrival_ms)
    print("sound server up at %.0f ms of the live; microphone heard from %s ms; errors %s"
          % (arrival_ms, heard, errors))
    assert heard is not None and heard - arrival_ms <= HEARD_WITHIN_MS, "the microphone is silent"
    assert errors.count(MICROPHONE_OPEN_FAILED) == 1, errors
