"""A machine whose processors are taken by other work: busy loops on chosen CPUs, and a program
confined to the same CPUs, so that it gets its fair share of them and no more, as beside a game
or a build.

    with BusyLoops(cpus={7}, count=12) as busy:   # 12 busy loops at our own nice level on CPU 7
        confine(program_pid, {7})                 # every thread of the program on CPU 7 too

Threads the program makes later inherit the affinity of the thread that makes them. Each loop is
its own process, ended by its pid when the block ends, also on failure.
"""
import os
import subprocess
import sys

LOOP = "while True:\n    pass\n"


def spare_cpu():
    """One CPU this process may run on (the last), for the contention of one test."""
    return {max(os.sched_getaffinity(0))}


def confine(pid, cpus):
    """Puts every thread of the process `pid` on `cpus`; returns how many threads it moved."""
    moved = set()
    # Threads made while the list is read are made by a thread that is moved already or is moved
    # in the next round.
    while True:
        tasks = set(int(t) for t in os.listdir("/proc/%d/task" % pid)) - moved
        if not tasks:
            return len(moved)
        for task in tasks:
            try:
                os.sched_setaffinity(task, cpus)
            except (ProcessLookupError, OSError):
                pass  # ended meanwhile
            moved.add(task)


class BusyLoops:
    def __init__(self, cpus, count):
        self.cpus = set(cpus)
        self.count = count
        self.processes = []

    def start(self):
        try:
            for _ in range(self.count):
                process = subprocess.Popen([sys.executable, "-c", LOOP],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.processes.append(process)
                os.sched_setaffinity(process.pid, self.cpus)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
        self.processes = []

    close = stop  # as the other harness peers name it

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
