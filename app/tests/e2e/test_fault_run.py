"""The fault run's short form: one pass of every fault (server killed and restarted twice, front
end reconnected, camera and microphone unplugged and back, desktop resized) during one live of the
real program. scripts/fault-run runs the same for ten minutes or more."""
import statistics

from harness.fault_run import FaultRun


def test_one_pass_of_faults_leaves_the_live_whole():
    with FaultRun(passes=1, say=print) as run:
        report = run.run()
        print(report.summary())
    assert report.passes == 1
    assert len(report.recoveries) == 2
    assert len(report.pushes_after_reconnect) == 1
    assert [what for what, _ in report.device_checks] == ["camera", "microphone"]
    # Two restarts: at least three pieces, each readable with both streams.
    assert len(report.pieces) >= 3
    assert report.faults() == []


def test_reopening_the_camera_does_not_grow_the_program():
    """Each reopen of the full-HD camera used to leave about 3 MiB resident (the pictures' pages
    kept by the allocator for the closed capture thread)."""
    with FaultRun(passes=7, steps=("reopen_camera",), quiet=6.0) as run:
        report = run.run()
    stretches = report.stretches()
    rss = {i: statistics.median(s.rss_kib for s in w) / 1024 for i, w in stretches.items()}
    print(" ".join("%d: %.1f MiB" % item for item in sorted(rss.items())))
    assert len(rss) == 8
    assert rss[7] - rss[1] < 8, rss   # six reopens: 12 MiB or more when the pages stay
