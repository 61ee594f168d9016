"""Sound and picture in step through a live, judged by what the server recorded: the real program
captures a desktop that paints its picture number and a microphone and system sound that beep at
whole seconds of the same clock, each sound device keeping a clock of its own 0.1 % off it, one
fast and one slow, mixed (harness/sync.py). Each beep must stay where it stood against the
pictures at the start, and the sound must hold no cut or gap. The long form is scripts/bench-sync.
"""
from harness.live_session import LiveSession
from harness.pulse import PulseServer
import pytest

from harness.sync import CUT_MS, SYSTEM_SINK, SourceSync, SyncRig, measure
from harness.xvfb import Xvfb

SECONDS = 180
MIC_PPM, SYSTEM_PPM = 1000, -1000
HELD_MS = 20          # each offset within this of the source's first readings
FIRST_SECONDS = 10    # the first readings


def test_sound_keeps_its_place_against_the_pictures_whatever_clock_each_device_keeps():
    rig = SyncRig(mic_ppm=MIC_PPM, system_ppm=SYSTEM_PPM)
    try:
        with PulseServer(setup=rig.pulse_setup, default_sink=SYSTEM_SINK) as pulse, \
                Xvfb(1920, 1080) as xvfb:
            rig.start(pulse, xvfb)
            try:
                with LiveSession(xvfb=xvfb, pulse=pulse) as live:
                    report = live.run(seconds=SECONDS)
                    assert rig.running(), "a feeder of the sound devices or the painter ended"
                    sync = measure(report.recording, rig.painted(), rig.system_beeps())
            finally:
                rig.stop()
    finally:
        rig.remove()

    for source in sync.values():
        print(source.summary(FIRST_SECONDS))
        print("  every 10 s, ms from the first readings: %s" % " ".join(
            "%+.0f" % d for _, d in source.deviations(FIRST_SECONDS)[::10]))
    for source in sync.values():
        # A beep a second, from shortly after the start to the end.
        assert len(source.readings) >= SECONDS - 15, source.name
        worst = max(source.deviations(FIRST_SECONDS), key=lambda r: abs(r[1]))
        assert abs(worst[1]) <= HELD_MS, "%s walked %+.1f ms by %.0f s" % (
            source.name, worst[1], worst[0])
        assert not source.cuts(), "%s has cuts or gaps over %g ms: %s" % (
            source.name, CUT_MS, source.cuts()[:5])


@pytest.mark.parametrize("offsets, cuts, lone", [
    ([0, 0, -10, 0, 0], 0, 1),       # one beep read a picture off, the next in step again
    ([0, 0, -10, -10, -10], 1, 0),   # 10 ms cut: every beep after it keeps the step
    ([0, 0, 10, 0, 10, 0], 0, 2),
    ([0, 0, 10, 20, 20], 2, 0),      # two gaps in a row
    ([0, 0, 70, 70], 1, 0),
])
def test_a_cut_moves_every_beep_after_it_and_a_beep_read_off_alone_is_no_cut(offsets, cuts, lone):
    source = SourceSync("mic", [(float(i), i + ms / 1000.0, ms) for i, ms in enumerate(offsets)])
    assert len(source.cuts()) == cuts
    assert len(source.lone_readings()) == lone
