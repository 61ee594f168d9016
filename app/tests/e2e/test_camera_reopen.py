"""Reopening the full-HD camera again and again during a live leaves the program's resident memory
where it was."""
import statistics

from harness.fault_run import FaultRun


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
