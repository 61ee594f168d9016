"""A live over a slow uplink, with the real program and real peers: one server behind a forwarder
limited to half the stream's rate for 30 s (then to one and a half times it), one direct. The
delay from the screen to the slow server stays bounded while the limit lasts and comes back
within seconds once it ends; the pictures left out go
whole, so every piece decodes; the sound goes on; the direct server feels nothing, its key
pictures included: the slow output waits for the encoder's next key picture instead of asking for
one at every drop. The long form
with the figures is scripts/bench-congestion."""
from harness.congestion import CongestionRun

MEASURED = 20        # seconds: the end of the limit, once the queue's bound holds
SOUND_STEP_MS = 100  # AAC frames are 23 ms apart; a lost frame or more shows
KEYS_PER_SECOND = 0.55  # the encoder's own: one every 2 s
PICTURE_GAP_MS = 2500   # a drop at the slow server lasts to the next key picture at most


def test_a_slow_server_costs_pictures_not_delay_and_the_direct_server_feels_nothing():
    run = CongestionRun(before=6, throttle=30, after=10).run()
    summary = run.summary(MEASURED)
    print(summary)
    figures = run.figures(MEASURED)

    _, program_p95, pictures = figures[("program", "during")]
    assert pictures >= 5 * MEASURED, summary
    assert program_p95 <= 1.5, summary
    assert figures[("slow", "during")][1] <= 3.0, summary
    assert figures[("slow", "after")][1] < 1.0, summary
    for phase in ("before", "during", "after"):
        assert figures[("direct", phase)][1] < 1.0, summary
    during = run.window("during", last=MEASURED)
    assert run.direct.key_pictures_per_second(during) <= KEYS_PER_SECOND, summary
    assert run.slow.longest_picture_gap_ms(during) <= PICTURE_GAP_MS, summary

    # Pictures were left out and the front end told; one warning an episode, not a picture.
    assert run.dropped_pictures() > 10 * max(run.warnings(), 1), summary
    assert 1 <= run.warnings() <= 3, summary

    for server in (run.slow, run.direct):
        assert server.longest_sound_step_ms() <= SOUND_STEP_MS, summary
        assert server.decode_errors == "", summary
        assert server.unread == 0, summary
