"""The real Corvane program in a throw-away installation.

An Installation is a private folder holding a copy of the built executable with its own
configuration beside it, its own data folder (configuration, hardware.json, log), its own
platform stores (VORLAN_PLATFORM_ROOT: registry, event log, named events) and plug-in folders.
Nothing is shared with the machine or with other installations, so tests may run in parallel.

    with Installation(settings={"threadpool": {"maxsize": "2"}}) as inst:
        program = inst.start(runmode="test")
        program.wait_started()
        program.wait_for_log("some line", timeout=10)
        program.terminate()
        assert program.wait() == 0
        assert "Exit Application Corvane" in inst.log_text()

The build folder comes from CORVANE_BUILD_DIR (ctest passes it). Programs are started with
QT_QPA_PLATFORM=offscreen unless the test's env says otherwise. With CORVANE_E2E_KEEP_LOGS
naming a folder, each installation's log folder is copied there, under the installation's name,
when it is closed.
"""
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

NAME = "Corvane"
COMPANY = "tavro"
# A later instance that finds a running one exits with 0x401; the system keeps its low byte.
EXIT_OTHER_INSTANCE = 0x401 & 0xFF
# The log lines, in this order, of the end after a heartbeat time-out with no update waiting.
HEARTBEAT_EXIT_LINES = ["heartbeat time out.to exit workflow.", "not have update,only exit.",
                        "exit!!!! TerminateProcess"]

_LINE = re.compile(
    r"^(?P<level>[IWEF])(?P<date>\d{8}) (?P<clock>[\d:.]+)\s+(?P<thread>\d+) "
    r"(?P<source>[^\]]+)\] \[(?P<function>[^\]]*)\] (?P<text>.*)$")
_LEVELS = {"I": 1, "W": 2, "E": 3, "F": 4}


def build_dir():
    path = os.environ.get("CORVANE_BUILD_DIR")
    if not path:
        raise RuntimeError("CORVANE_BUILD_DIR is not set (run through ctest)")
    return path


def executable():
    return os.path.join(build_dir(), "bin", NAME)


def assert_in_order(texts, lines):
    """Each of `lines` is part of one of `texts` (log texts), in that order."""
    at = []
    for line in lines:
        found = [i for i, text in enumerate(texts) if line in text]
        assert found, "no log line with %r" % line
        at.append(found[0])
    assert at == sorted(at), at


class LogLine:
    """One line of the program's log: level (1 info, 2 warning, 3 error), thread id, source
    file:line, the function named in the line, its text, and when it was written (seconds since
    the epoch, local time, to the microsecond; None when unknown)."""

    def __init__(self, level, thread, source, function, text, when=None):
        self.level, self.thread, self.source = level, thread, source
        self.function, self.text, self.when = function, text, when

    def __repr__(self):
        return f"LogLine({self.level}, {self.function!r}, {self.text!r})"


def _when(date, clock):
    try:
        whole, _, fraction = clock.partition(".")
        stamp = datetime.datetime.strptime(date + " " + whole, "%Y%m%d %H:%M:%S")
        return stamp.timestamp() + (float("0." + fraction) if fraction else 0.0)
    except ValueError:
        return None


def parse_log(text):
    lines = []
    for raw in text.splitlines():
        m = _LINE.match(raw)
        if m:
            lines.append(LogLine(_LEVELS[m["level"]], int(m["thread"]), m["source"],
                                 m["function"], m["text"], _when(m["date"], m["clock"])))
        elif lines:  # a text that went on over several lines
            lines[-1].text += "\n" + raw
    return lines


class Process:
    """One started program. Ends by its pid on close() if it is still running."""

    def __init__(self, installation, popen, output_path):
        self.installation = installation
        self.popen = popen
        self.pid = popen.pid
        self.output_path = output_path

    def running(self):
        return self.popen.poll() is None

    def output(self):
        """Standard output and standard error so far."""
        with open(self.output_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_log(self, text, timeout=30.0, after=0):
        """Waits until a log line (from the `after`-th on) contains `text`; returns that line.
        Fails at once when the program has ended without writing it."""
        deadline = time.monotonic() + timeout
        while True:
            ended = not self.running()
            for line in self.installation.log_lines()[after:]:
                if text in line.text:
                    return line
            if ended or time.monotonic() > deadline:
                state = f"exited with {self.popen.returncode}" if ended else "still running"
                raise AssertionError(
                    f"no log line with {text!r} ({state}); log tail:\n"
                    + self.installation.log_tail() + "\noutput:\n" + self.output()[-2000:])
            time.sleep(0.05)

    def wait_started(self, timeout=30.0):
        """Waits for the end of the runtime's Start (its launch signal), after which Main brings
        up the services and controllers; returns that line."""
        deadline = time.monotonic() + timeout
        while True:
            ended = not self.running()
            for line in self.installation.log_lines():
                if line.function == "Vorlan::Application::PostLaunchSignal":
                    return line
            if ended or time.monotonic() > deadline:
                raise AssertionError("the program did not finish its start; log tail:\n"
                                     + self.installation.log_tail() + "\noutput:\n"
                                     + self.output()[-2000:])
            time.sleep(0.05)

    def wait_for_output(self, text, timeout=30.0):
        deadline = time.monotonic() + timeout
        while text not in self.output():
            if not self.running() and text not in self.output():
                raise AssertionError(f"{text!r} not printed; output:\n{self.output()[-2000:]}")
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} not printed in {timeout} s")
            time.sleep(0.05)

    def signal(self, sig):
        if self.running():
            os.kill(self.pid, sig)

    def terminate(self):
        self.signal(signal.SIGTERM)

    def interrupt(self):
        self.signal(signal.SIGINT)

    def wait(self, timeout=60.0):
        """The exit code (negative: the signal that ended it); fails when it does not end."""
        try:
            code = self.popen.wait(timeout)
            if code != 0 and "Sanitizer" in self.output():
                # Shown with the failing test: what a sanitizer build found in the program.
                print(self.output()[-6000:], file=sys.stderr)
            return code
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{NAME} (pid {self.pid}) still running after {timeout} s; "
                                 "log tail:\n" + self.installation.log_tail()) from None

    def close(self):
        if self.running():
            os.kill(self.pid, signal.SIGKILL)
        self.popen.wait()


class Installation:
    """A throw-away installation of the program.

    settings: configuration beside the executable ("Corvane.json", priority 0), a dict.
    data_settings: configuration in the data folder ("Corvane.json" there, priority -1).
    hardware: the data folder's hardware.json: None (absent), a str (its exact bytes) or a dict.
    plugins: {"coreSystem"|"internalSystem"|"customSystem": [library paths]} copied beside it.
    env: extra environment for every start (a value of None removes the variable).
    """

    def __init__(self, settings=None, data_settings=None, hardware=None, plugins=None, env=None,
                 base=None):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-", dir=base)
        self.bin_dir = os.path.join(self.root, "bin")
        self.program = os.path.join(self.bin_dir, NAME)
        self.platform_root = os.path.join(self.root, "platform")
        self.home = os.path.join(self.root, "home")
        self.runtime_dir = os.path.join(self.root, "run")
        # The runtime puts its data folder under the user's or the machine's folder (root's):
        # both point here.
        self.data_root = os.path.join(self.root, "data")
        self.data_dir = os.path.join(self.data_root, COMPANY, NAME)
        for folder in (self.bin_dir, self.platform_root, self.home, self.data_dir):
            os.makedirs(folder)
        os.makedirs(self.runtime_dir, mode=0o700)
        shutil.copy2(executable(), self.program)
        # What ships beside the program: its INI configuration and the poster's background.
        shipped = os.path.dirname(executable())
        if os.path.isfile(os.path.join(shipped, NAME + ".ini")):
            shutil.copy2(os.path.join(shipped, NAME + ".ini"), self.bin_dir)
        if os.path.isdir(os.path.join(shipped, "image")):
            shutil.copytree(os.path.join(shipped, "image"), os.path.join(self.bin_dir, "image"))
        self.env = dict(env or {})
        self.processes = []
        self._log_dir = os.path.join(self.data_dir, "log")
        if settings is not None:
            self.write_settings(settings)
        if data_settings is not None:
            self.write_settings(data_settings, in_data_folder=True)
        if hardware is not None:
            self.write_hardware(hardware)
        for folder, libraries in (plugins or {}).items():
            target = os.path.join(self.bin_dir, folder)
            os.makedirs(target, exist_ok=True)
            for library in libraries:
                shutil.copy2(library, target)

    # -- files --------------------------------------------------------------------------------

    def settings_path(self, in_data_folder=False):
        return os.path.join(self.data_dir if in_data_folder else self.bin_dir, NAME + ".json")

    def write_settings(self, settings, in_data_folder=False):
        path = self.settings_path(in_data_folder)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(settings, f, ensure_ascii=False, indent=1)
        log_path = settings.get("log.path") or settings.get("log", {}).get("path")
        if log_path and not in_data_folder:
            self._log_dir = log_path
        return path

    @property
    def hardware_path(self):
        return os.path.join(self.data_dir, "hardware.json")

    def write_hardware(self, content):
        with open(self.hardware_path, "w", encoding="utf-8") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))

    def read_hardware(self):
        with open(self.hardware_path, encoding="utf-8") as f:
            return f.read()

    @property
    def log_path(self):
        return os.path.join(self._log_dir, NAME + ".log")

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_lines(self):
        return parse_log(self.log_text())

    def log_texts(self):
        return [line.text for line in self.log_lines()]

    def log_tail(self, count=40):
        return "\n".join(self.log_text().splitlines()[-count:])

    # -- processes ----------------------------------------------------------------------------

    def environment(self, runmode=None, env=None):
        environment = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.data_root,
            "APPDATA": self.data_root,
            "PROGRAMDATA": self.data_root,
            "VORLAN_PLATFORM_ROOT": self.platform_root,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "QT_QPA_PLATFORM": "offscreen",
            "LANG": "C.UTF-8",
            # The APM sender stays silent unless a test points it at its own collector.
            "SABREL_ENDPOINT": "",
        }
        # A sanitizer build's settings reach the program as they reach every other test binary.
        for key in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                environment[key] = os.environ[key]
        if runmode is not None:
            environment["runmode"] = runmode
        for extra in (self.env, env or {}):
            for key, value in extra.items():
                if value is None:
                    environment.pop(key, None)
                else:
                    environment[key] = value
        return environment

    def start(self, *args, runmode=None, env=None):
        """Starts the program (arguments after the program path) and returns its Process."""
        output = os.path.join(self.root, f"output-{len(self.processes)}.txt")
        with open(output, "wb") as out:
            popen = subprocess.Popen([self.program, *args], cwd=self.root, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=subprocess.STDOUT,
                                     env=self.environment(runmode, env))
        process = Process(self, popen, output)
        self.processes.append(process)
        return process

    def close(self):
        for process in self.processes:
            process.close()
        keep = os.environ.get("CORVANE_E2E_KEEP_LOGS")
        if keep and os.path.isdir(self._log_dir):
            shutil.copytree(self._log_dir, os.path.join(keep, os.path.basename(self.root)),
                            dirs_exist_ok=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def plugin(stem):
    """A test plug-in built for the end-to-end tests (app/tests/e2e/plugins)."""
    return os.path.join(build_dir(), "tests", "e2e_plugins", stem + ".dll")


try:
    import pytest
except ImportError:  # the harness itself needs no pytest
    pytest = None

if pytest is not None:
    @pytest.fixture
    def installations():
        """Makes Installations (keyword arguments as Installation's) and closes every one, with
        every process it started, when the test ends."""
        made = []

        def make(**kwargs):
            installation = Installation(**kwargs)
            made.append(installation)
            return installation

        yield make
        for installation in made:
            installation.close()
