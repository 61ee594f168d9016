"""A live over a slow uplink, with the real program and real peers: one server behind a forwarder
limited to half the stream's rate for 30 s (then to one and a half times it), one direct. The
delay from the screen to the slow server stays bounded while the limit lasts and comes back
within seconds once it ends; the pictures left out go
whole, so every piece decodes; the sound goes on; the direct server feels nothing, its key
pictures included: the slow output waits for the encoder's next key picture instead of asking for
one at every drop. The long form
with the figures is scripts/bench-congestion.

The direct server's recording is the encoder's own stream: what the slow server got is weighed
against it picture by picture (by the number painted on the screen), so that a machine too busy
to capture and encode 25 pictures a second moves both sides alike."""
from harness.congestion import CongestionRun, percentile
from harness.tcp_throttle import RECEIVE_BUFFER

MEASURED = 20        # seconds: the end of the limit, once the queue's bound holds
SOUND_STEP_MS = 100  # AAC frames are 23 ms apart; a lost frame or more shows
KEY_INTERVAL_S = 2.0         # the encoder's key pictures: the first picture 2 s past the last one
QUEUE_BOUND_S = 1.0          # the longest a picture waits in the program, its socket included,
QUEUE_BOUND_LEAST_S = 0.25   # of which the queue itself lets it wait at least this long;
SOCKET_S = 0.125             # the socket holds this much of the stream (the kernel's doubling in)


def test_a_slow_server_costs_pictures_not_delay_and_the_direct_server_feels_nothing():
    run = CongestionRun(before=6, throttle=30, after=10).run()
    summary = run.summary(MEASURED)
    print(summary)
    figures = run.figures(MEASURED)
    during = run.window("during", last=MEASURED)
    slow, direct = run.slow, run.direct

    # From each key picture on, pictures go at the link's rate until the oldest one queued has
    # waited the queue's bound, then none until the next key picture. With the link at `share`
    # of the stream's rate the oldest one's wait grows by (1 - share) of the time, so in every
    # key interval the pictures of at least bound * share / (1 - share) seconds go.
    made = direct.pictures_in(during)
    least = made * QUEUE_BOUND_LEAST_S / KEY_INTERVAL_S * run.share / (1 - run.share)
    assert slow.pictures_in(during) >= least, summary
    # A drop goes up to the next key picture and the stream goes on from one. That key picture
    # is lost too only when it waited the queue's bound itself (the link took too little for as
    # long); the queue then holds no picture until the next one, which waits behind the sound
    # alone: no drop outlasts two key intervals.
    drops = slow.drop_runs(direct, during)
    assert [d for d in drops if not d[2] or len(d[3]) > 1] == [], (drops, summary)

    # What a picture took on its way to the direct server (capture, encoding, and what the busy
    # machine held it up, its median aside) is on the slow server's way too; beyond it, the
    # program keeps a picture at most its queue's bound, then its own passage at the limit, then
    # the forwarder's buffer. The queue takes its socket's share off its bound as an estimate
    # from the rate sent, and looks at its oldest picture only when a unit comes: a socket's
    # worth at the limit is the most that estimate and that step leave over.
    direct_p50, direct_p95, _ = figures[("direct", "during")]
    held_up = direct_p95 - direct_p50
    socket = SOCKET_S / run.share
    waits = slow.queue_waits_in(direct, during, run.limit)
    assert percentile(waits, 0.95) <= QUEUE_BOUND_S + socket + held_up, summary
    passage = percentile(slow.passages_in(during, run.limit), 0.95)
    forwarder = 2 * RECEIVE_BUFFER / run.limit  # the kernel doubles the size asked for
    assert figures[("slow", "during")][1] <= (
        direct_p95 + held_up + QUEUE_BOUND_S + socket + passage + forwarder), summary
    # Once the limit is gone, the backlog is sent within the 5 s skipped, and no picture waits
    # as long as the queue's least bound.
    after = run.window("after", skip=5)
    after_waits = slow.queue_waits_in(direct, after, run.stream_rate * run.after_share)
    after_held_up = figures[("direct", "after")][1] - figures[("direct", "after")][0]
    assert percentile(after_waits, 0.95) < QUEUE_BOUND_LEAST_S + after_held_up, summary
    for phase in ("before", "during", "after"):
        assert figures[("direct", phase)][1] < QUEUE_BOUND_S, summary
    # The encoder's own key pictures: one every key interval, none asked for by a drop.
    assert direct.key_pictures_in(during) <= MEASURED / KEY_INTERVAL_S + 1, summary

    # Pictures were left out and the front end told; one warning an episode, not a picture.
    assert run.dropped_pictures() > 10 * max(run.warnings(), 1), summary
    assert 1 <= run.warnings() <= 3, summary

    for server in (run.slow, run.direct):
        assert server.longest_sound_step_ms() <= SOUND_STEP_MS, summary
        assert server.decode_errors == "", summary
        assert server.unread == 0, summary
