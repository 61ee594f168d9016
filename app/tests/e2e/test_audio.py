"""The real program's sound path against a private PulseAudio: the system sound is captured from
start-up but not encoded while no live runs (test_audio_live.py streams it), and the program still
ends in order; without a sound server it runs on and says why there is no system sound."""
import time

import pytest

from harness.pulse import PulseServer


@pytest.fixture
def pulse():
    with PulseServer() as server:
        yield server


def test_system_sound_is_captured_from_start_up_and_not_encoded_without_a_live(installations, pulse):
    pulse.play_tone("speakers", 1000)
    installation = installations(env={"PULSE_SERVER": pulse.env["PULSE_SERVER"]})
    program = installation.start()
    program.wait_started()
    program.wait_for_log('capturing "speakers.monitor"')
    program.wait_for_log("aac encoder open")
    time.sleep(1.0)  # some 100 buffers of system sound
    # None reached the encoder's converter: the encoder rests until a live runs.
    assert not any("InitResamplesAndFile success" in t for t in installation.log_texts())
    program.terminate()
    assert program.wait() == 0, installation.log_tail()
    assert "start sys capture failed." not in installation.log_texts()


def test_without_a_sound_server_the_program_runs_on(installations, tmp_path):
    installation = installations(env={"PULSE_SERVER": "unix:%s/none" % tmp_path})
    program = installation.start()
    program.wait_started()
    program.wait_for_log("start sys capture failed.")
    program.terminate()
    assert program.wait() == 0, installation.log_tail()
