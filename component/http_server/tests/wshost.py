"""The component's test host in a throw-away installation: the host program, the plug-in in
coreSystem/, a configuration beside them, and private home and platform folders. Used by the
component's tests, its hostile-input run and its benchmark."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

INSTANCES = ("websocket1", "websocket2", "websocket3", "websocket4")


def build_dir():
    return os.environ.get("CORVANE_BUILD_DIR") or os.path.join(
        os.path.dirname(__file__), "..", "..", "..", "build")


class Host:
    """Starts the host with every instance on a port of the system's choosing (unless `settings`
    says otherwise). `settings` is merged into the "httpserver" section of the configuration."""

    def __init__(self, settings=None, expect=INSTANCES, program="http_server_host", runmode=None):
        build = build_dir()
        self.root = tempfile.mkdtemp(prefix="http_server_test.")
        os.makedirs(os.path.join(self.root, "coreSystem"))
        os.makedirs(os.path.join(self.root, "home"))
        shutil.copy(os.path.join(build, "tests", program), os.path.join(self.root, "wshost"))
        shutil.copy(os.path.join(build, "bin", "coreSystem", "HttpServer_vsystem.dll"),
                    os.path.join(self.root, "coreSystem"))
        section = {name: {"port": 0} for name in INSTANCES}
        for key, value in (settings or {}).items():
            if isinstance(value, dict) and isinstance(section.get(key), dict):
                section[key].update(value)
            else:
                section[key] = value
        config = {"log": {"path": os.path.join(self.root, "log")}, "httpserver": section}
        with open(os.path.join(self.root, "wshost.json"), "w") as f:
            json.dump(config, f)
        env = dict(os.environ, HOME=os.path.join(self.root, "home"),
                   XDG_CONFIG_HOME=os.path.join(self.root, "home", ".config"),
                   VORLAN_PLATFORM_ROOT=os.path.join(self.root, "platform"))
        env.pop("runmode", None)
        if runmode is not None:
            env["runmode"] = runmode
        self.out_path = os.path.join(self.root, "out.txt")
        self._out = open(self.out_path, "w")
        self.proc = subprocess.Popen([os.path.join(self.root, "wshost")], cwd=self.root, env=env,
                                     stdout=self._out, stderr=subprocess.STDOUT)
        self.ports = {}
        try:
            for name in expect:
                line = self.wait_out(r"ready %s (\d+)" % name)
                self.ports[name] = int(line.group(1))
        except Exception:
            self.close()
            raise

    def url(self, instance="websocket1", path="/echo"):
        return "ws://127.0.0.1:%d%s" % (self.ports[instance], path)

    def out(self):
        with open(self.out_path) as f:
            return f.read()

    def log(self):
        text = ""
        folder = os.path.join(self.root, "log")
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), errors="replace") as f:
                text += f.read()
        return text

    def wait_out(self, pattern, timeout=30, source=None):
        """Waits until the output (or `source()`) matches `pattern`; returns the match."""
        deadline = time.monotonic() + timeout
        while True:
            match = re.search(pattern, (source or self.out)())
            if match:
                return match
            if self.proc.poll() is not None and source is None:
                raise AssertionError("host ended (%s) before %r:\n%s"
                                     % (self.proc.returncode, pattern, self.out()))
            if time.monotonic() > deadline:
                raise AssertionError("no %r within %ss:\n%s" % (pattern, timeout, self.out()))
            time.sleep(0.02)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self, timeout=30):
        """Ends the host as a console interrupt would; returns its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
