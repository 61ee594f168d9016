"""Processor time of a running process, read from /proc, for checks of how much a program works
in one state against another.

    used = cpu_seconds(pid)          # user + system time of all its threads so far, in seconds
"""
import os

_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time the process `pid` has used so far (all its threads), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command's closing parenthesis: state is field 3, utime 14 and stime 15.
    return (int(fields[11]) + int(fields[12])) / _TICKS
