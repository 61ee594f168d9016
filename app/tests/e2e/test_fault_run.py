"""The fault run's short form: one pass of every fault (server killed and restarted twice, front
end reconnected, camera and microphone unplugged and back, desktop resized) during one live of the
real program. scripts/fault-run runs the same for ten minutes or more."""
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
