"""A long live of the real program, measured: one live (moving desktop, camera, microphone and
system sound) to a local nginx-rtmp in which the front end, round after round, switches the camera
off and on and chooses the next stream quality, with a quiet stretch after every round. The
process's resident memory, threads, descriptors and the size of its log folder are sampled all
along; the figures compare the start with the end and give the growth per hour past a warm-up.

    with Soak(minutes=40, say=print) as soak:
        figures = soak.run()
    print(figures.summary())

Used by scripts/soak (the long form) and app/tests/e2e/test_soak.py (a few rounds).
"""
import statistics

from harness.fault_run import FaultRun

ROUND = ("toggle_camera", "change_quality")
ROUND_SECONDS = 12.0        # what a round with its pauses takes, about
MEASURES = ("rss_kib", "threads", "fds", "log_bytes")


class Stretch:
    """The medians of one quiet stretch's samples."""

    def __init__(self, index, samples):
        self.index = index
        self.at = statistics.median(s.at for s in samples)
        for name in MEASURES:
            setattr(self, name, statistics.median(getattr(s, name) for s in samples))


class Figures:
    def __init__(self, report, warmup):
        self.report = report
        self.warmup = warmup
        self.stretches = [Stretch(i, w) for i, w in sorted(report.stretches().items())]
        # The baseline: the first stretch after the warm-up (the first one past the first round
        # at least, once every code path of a round has run), or the last when none is later.
        later = [s for s in self.stretches if s.index >= 1 and s.at >= warmup]
        self.base = later[0] if later else (self.stretches[-1] if self.stretches else None)
        self.last = self.stretches[-1] if self.stretches else None

    def hours(self):
        return (self.last.at - self.base.at) / 3600.0 if self.base else 0.0

    def rise(self, name, span=1):
        """The rise of a measure from the baseline to the last stretch; with a span, from the
        median of `span` stretches from the baseline on to that of the last `span`."""
        after = [getattr(s, name) for s in self.stretches if s.index >= self.base.index]
        return statistics.median(after[-span:]) - statistics.median(after[:span])

    def per_hour(self, name):
        """The least-squares slope of a measure over the stretches from the baseline on, per hour
        (0 with fewer than two)."""
        points = [(s.at, getattr(s, name)) for s in self.stretches if s.at >= self.base.at]
        if len(points) < 2:
            return 0.0
        mean_t = statistics.fmean(t for t, _ in points)
        mean_v = statistics.fmean(v for _, v in points)
        spread = sum((t - mean_t) ** 2 for t, _ in points)
        if spread == 0:
            return 0.0
        return sum((t - mean_t) * (v - mean_v) for t, v in points) / spread * 3600.0

    def summary(self):
        if not self.base:
            return "no samples"
        first = self.stretches[0]
        unit = {"rss_kib": (1 / 1024, "MiB"), "log_bytes": (1 / 2 ** 20, "MiB"),
                "threads": (1, ""), "fds": (1, "")}
        lines = ["rounds: %d over %.1f min; baseline at %.1f min, last stretch at %.1f min" % (
            self.report.passes, self.report.seconds / 60, self.base.at / 60, self.last.at / 60)]
        for name in MEASURES:
            scale, label = unit[name]
            lines.append("  %-9s start %.1f%s, baseline %.1f%s, end %.1f%s; growth %+.2f%s per hour"
                         % (name, getattr(first, name) * scale, label,
                            getattr(self.base, name) * scale, label,
                            getattr(self.last, name) * scale, label,
                            self.per_hour(name) * scale, label))
        lines.append("  medians of each quiet stretch (min: RSS MiB/threads/fds/log KiB): " + ", ".join(
            "%.1f: %.1f/%d/%d/%d" % (s.at / 60, s.rss_kib / 1024, s.threads, s.fds,
                                     s.log_bytes / 1024) for s in self.stretches))
        return "\n".join(lines)


class Soak:
    def __init__(self, minutes=40.0, rounds=None, every=60.0, warmup=600.0, say=None,
                 settings=None, env=None):
        """A round every `every` seconds until `minutes` are up, or exactly `rounds` rounds; the
        growth is measured from the first quiet stretch after `warmup` seconds."""
        if rounds is None:
            rounds = max(2, int((minutes * 60.0 - 40.0) // every))
        self.warmup = warmup
        self.run_ = FaultRun(passes=rounds, steps=ROUND, quiet=max(every - ROUND_SECONDS, 5.0),
                             say=say, moving_desktop=True, settings=settings, env=env)

    def __enter__(self):
        self.run_.__enter__()
        return self

    def __exit__(self, *exc):
        return self.run_.__exit__(*exc)

    @property
    def installation(self):
        return self.run_.installation

    def run(self):
        report = self.run_.run()
        return Figures(report, self.warmup)
