"""Processor time of a running process, read from /proc, for checks of how much a program works
in one state against another.

    used = cpu_seconds(pid)          # user + system time of all its threads so far, in seconds
    before = thread_cpu_seconds(pid) # the same per thread name
    threads_seconds(before, thread_cpu_seconds(pid), ("EncodeVideo",))  # one thread's time since
"""
import os

_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time the process `pid` has used so far (all its threads), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command's closing parenthesis: state is field 3, utime 14 and stime 15.
    return (int(fields[11]) + int(fields[12])) / _TICKS


def thread_cpu_seconds(pid):
    """{thread name: user and system seconds} of the process `pid`, threads of one name summed;
    threads that end while they are read are left out."""
    totals = {}
    task_dir = "/proc/%d/task" % pid
    for task in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, task, "stat")) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        totals[name] = totals.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / _TICKS
    return totals


def busiest(before, after, count=6):
    """The `count` threads that used the most time between two thread_cpu_seconds readings, as
    (name, seconds), busiest first."""
    used = {name: after[name] - before.get(name, 0.0) for name in after}
    return sorted(used.items(), key=lambda item: -item[1])[:count]


def threads_seconds(before, after, names):
    """The seconds the threads called `names` used between two thread_cpu_seconds readings."""
    return sum(after.get(name, 0.0) - before.get(name, 0.0) for name in names)
