"""A long live keeps its memory and its disk: the soak's short form (scripts/soak is the long one)
and the program's log rotation."""
import os
import re

from harness.fault_run import FaultRun
from harness.soak import Soak

MIB = 1024


def test_rounds_of_camera_and_quality_changes_leave_memory_and_log_flat():
    """Every round used to leave about 4 MiB more resident (a new video encoder about 6 MiB), and
    the release log grew by a line per picture (about 0.8 MiB a minute)."""
    with Soak(rounds=9, every=15.0, warmup=0, say=print) as soak:
        figures = soak.run()
    print(figures.summary())
    assert figures.report.passes == 9
    assert figures.report.faults() == []
    assert figures.last.index - figures.base.index == 8
    # Eight rounds from the baseline on, two stretches at each end against the allocator's
    # wobble (3 MiB here): about 28 MiB when memory stays behind.
    assert figures.rise("rss_kib", span=2) < 12 * MIB, figures.summary()
    assert figures.rise("threads") <= 2 and figures.rise("fds") <= 4, figures.summary()
    # About two minutes of a live: the rounds' own events (about 4 KiB a round), no line per
    # picture (2 MiB and more).
    assert figures.rise("log_bytes") < 256 * 1024, figures.summary()


def test_the_log_rotates_by_its_size_and_keeps_ten_files():
    """In the test run mode every picture is logged; with log.maxsize 1 (MiB) the log moves on to
    numbered files and the oldest are dropped."""
    with FaultRun(passes=1, steps=("change_quality",), quiet=60.0, moving_desktop=True,
                  settings={"log": {"maxsize": "1"}}, env={"runmode": "test"}) as run:
        run.run()
        folder = os.path.dirname(run.installation.log_path)
        files = sorted(os.listdir(folder))
        sizes = {name: os.path.getsize(os.path.join(folder, name)) for name in files}
    print(sizes)
    assert "Corvane.log" in files and "Corvane.1.log" in files, sizes
    assert all(re.fullmatch(r"Corvane(\.[1-9])?\.log", name) for name in files), sizes
    assert all(size <= 1 << 20 for size in sizes.values()), sizes
