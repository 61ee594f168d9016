"""nginx with its RTMP module as a streaming server for tests, on free loopback ports.

Each Nginx runs in its own temporary prefix: RTMP application "live" recording every publication
(one FLV file per session) into `record_dir`, and HTTP serving `alive.html` (the liveness page),
`/stat` (rtmp_stat XML) and `/control` (rtmp_control), and with hls=True the HLS of each
publication (2 s fragments, 10 s playlists) at `hls_url(name)`; with push_to=other every
publication is relayed as it comes to other's "live" (nginx-rtmp's push, as an ingest feeds its
edges). It is ended by its pid, also when the test fails; use it as a context manager.

    with Nginx() as server:
        url = server.rtmp_url("key")
        ...
        server.drop_publisher("key")
        server.kill(); server.restart()   # a crash, and back on the same ports
        server.publishing_polls("key", 25)  # when /stat showed a publisher of "key" in 25 s
        probe(server.recordings("key")[0])
    with Nginx(hls=True) as edge, Nginx(push_to=edge) as ingest:   # ingest -> push -> edge
"""

import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request
import xml.etree.ElementTree as ET

MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"
NGINX = "/usr/sbin/nginx"
# What nginx writes about itself, all in its prefix: its error log and its standard error.
LOGS = ("error.log", "stderr.log")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, timeout=5):
    """(status, body) of a GET without a proxy; status 0 when nothing answered."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(url, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError:
        return 0, b""


CONFIG = """\
{user}
load_module {module};
daemon off;
master_process on;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log info;
events {{ worker_connections 256; }}
rtmp {{
  access_log {prefix}/rtmp-access.log;
  server {{
    listen 127.0.0.1:{rtmp_port};
    chunk_size 4096;
    application live {{
      live on;
      record all;
      record_path {record_dir};
      record_unique on;{hls}{push}
    }}
  }}
}}
http {{
  access_log {prefix}/access.log;
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;
  server {{
    listen 127.0.0.1:{http_port};
    root {prefix}/html;
    location /stat {{ rtmp_stat all; }}
    location /control {{ rtmp_control all; }}{hls_http}
  }}
}}
"""
# With hls=True: HLS of every publication under /hls/NAME.m3u8, as a live site serves it (to
# pages of other servers too).
HLS = """
      hls on;
      hls_path {hls_dir};
      hls_fragment 2s;
      hls_playlist_length 10s;"""
# With push_to: every publication relayed as it comes to another server's "live", as an ingest
# relays to its edges (nginx-rtmp's push).
PUSH = """
      push {url};"""
HLS_HTTP = """
    types {{ text/html html; application/javascript js; application/vnd.apple.mpegurl m3u8;
             video/mp2t ts; }}
    location /hls {{ add_header Cache-Control no-cache;
                     add_header Access-Control-Allow-Origin *; }}"""


class Nginx:
    def __init__(self, alive=True, hls=False, push_to=None):
        """push_to: an Nginx (started) to which every publication is relayed."""
        self.prefix = tempfile.mkdtemp(prefix="corvane-nginx-")
        self.record_dir = os.path.join(self.prefix, "record")
        self.html_dir = os.path.join(self.prefix, "html")
        for d in (self.record_dir, self.html_dir, os.path.join(self.prefix, "tmp")):
            os.makedirs(d)
        self.proc = None
        self.last_exit = None
        self._marks = {}
        self.rtmp_port = self.http_port = 0
        self._alive = alive
        self.hls_dir = os.path.join(self.html_dir, "hls") if hls else None
        self.push_to = push_to

    # life cycle
    def start(self, attempts=5):
        last = ""
        for _ in range(attempts):
            self.rtmp_port, self.http_port = free_port(), free_port()
            if self._launch():
                return self
            self.stop()  # a port taken in between, most likely: try others
            last = self.start_error()
        raise RuntimeError("nginx did not start: " + last)

    def _launch(self, timeout=10):
        """Starts nginx on the chosen ports; True once it serves HTTP and accepts RTMP."""
        with open(os.path.join(self.prefix, "nginx.conf"), "w") as f:
            f.write(CONFIG.format(
                user="user root root;" if os.geteuid() == 0 else "",
                module=MODULE, prefix=self.prefix, record_dir=self.record_dir,
                rtmp_port=self.rtmp_port, http_port=self.http_port,
                hls=HLS.format(hls_dir=self.hls_dir) if self.hls_dir else "",
                push=PUSH.format(url="rtmp://127.0.0.1:%d/live" % self.push_to.rtmp_port)
                if self.push_to else "",
                hls_http=HLS_HTTP.format() if self.hls_dir else ""))
        self.set_alive(self._alive)
        # The server's own page: a server of another test that took the ports meanwhile (free_port
        # frees what it found) answers too, while this one waits to bind them and then gives up.
        with open(os.path.join(self.html_dir, "probe.html"), "w") as f:
            f.write(self.prefix)
        # Where this start's lines begin, for start_error.
        self._marks = {name: os.path.getsize(os.path.join(self.prefix, name))
                       for name in LOGS if os.path.exists(os.path.join(self.prefix, name))}
        log = open(os.path.join(self.prefix, "stderr.log"), "ab")
        # -e: what nginx logs before it has read the configuration stays in the prefix too.
        self.proc = subprocess.Popen(
            [NGINX, "-p", self.prefix, "-e", os.path.join(self.prefix, "error.log"),
             "-c", os.path.join(self.prefix, "nginx.conf")],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
        log.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            if (http_get(self.http_url("probe.html"), timeout=1) == (200, self.prefix.encode())
                    and self._rtmp_listening()):
                return True
            time.sleep(0.05)
        return False

    def kill(self):
        """Ends the server abruptly, as a crash would: SIGKILL to its process group, master and
        workers at once. A worker outlives a killed master and would go on serving, and a master
        that sees its worker die before its own end forks a new one."""
        if self.proc is None:
            return
        workers = _children(self.proc.pid)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc = None
        if not wait_until(lambda: not any(_alive(pid) for pid in workers), 10):
            raise RuntimeError("nginx workers outlived the kill: %r" % workers)

    def restart(self, timeout=30):
        """Starts the server again on the same ports with the same recording folder (after
        kill or stop). The old sockets may linger a moment, so it retries until `timeout`."""
        self.stop()
        # Whatever answers on the ports now is not the server about to start, yet its answers
        # would pass for that server's.
        if self._rtmp_listening() or http_get(self.http_url("probe.html"), timeout=1)[0]:
            raise RuntimeError("another process still serves the ports %d and %d"
                               % (self.rtmp_port, self.http_port))
        deadline = time.monotonic() + timeout
        while True:
            if self._launch():
                return self
            self.stop()
            if time.monotonic() > deadline:
                raise RuntimeError("nginx did not restart: " + self.start_error())
            time.sleep(0.2)

    def stop(self):
        if self.proc is None:
            return
        self.last_exit = self.proc.poll()
        if self.last_exit is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.prefix, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        # The prefix stays for a failed test so its recordings and logs can be read.
        self.stop()
        if exc[0] is None and not os.environ.get("CORVANE_KEEP_NGINX"):
            shutil.rmtree(self.prefix, ignore_errors=True)

    def _rtmp_listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.rtmp_port), timeout=1):
                return True
        except OSError:
            return False

    # addresses
    def http_url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.http_port, path.lstrip("/"))

    def hls_url(self, name):
        """The playlist of `name` (with hls=True)."""
        return self.http_url("hls/%s.m3u8" % name)

    def rtmp_url(self, name):
        return "rtmp://127.0.0.1:%d/live/%s" % (self.rtmp_port, name)

    def server_info(self, server_id, ips=("127.0.0.1",)):
        """The server as the front end describes it in a stream-servers request."""
        return {"id": server_id, "ips": list(ips), "rtmpPort": self.rtmp_port,
                "httpPort": self.http_port, "bandTestPort": 0}

    # the liveness page and the publishers
    def set_alive(self, alive):
        path = os.path.join(self.html_dir, "alive.html")
        if alive:
            with open(path, "w") as f:
                f.write("ok")
        elif os.path.exists(path):
            os.remove(path)
        self._alive = alive

    def drop_publisher(self, name):
        """Ends the publishing session of `name`; True when nginx dropped one."""
        status, body = http_get(self.http_url("control/drop/publisher?app=live&name=" + name))
        return status == 200 and body.strip() not in (b"", b"0")

    def stat(self):
        status, body = http_get(self.http_url("stat"))
        if status != 200:
            raise RuntimeError("no /stat: %d" % status)
        return ET.fromstring(body)

    def publishers(self):
        """Names of the streams being published now."""
        names = []
        for stream in self.stat().iter("stream"):
            if any(c.find("publishing") is not None for c in stream.iter("client")):
                names.append(stream.findtext("name"))
        return names

    def publishing_polls(self, name, seconds, every=0.5):
        """Asks /stat every `every` s for `seconds`: (the seconds after the first poll at which
        `name` was being published, the number of polls)."""
        began, seen, polls = time.monotonic(), [], 0
        while polls * every < seconds:
            if name in self.publishers():
                seen.append(round(time.monotonic() - began, 1))
            polls += 1
            time.sleep(max(0.0, began + polls * every - time.monotonic()))
        return seen, polls

    def recordings(self, name):
        """The recordings of `name`, oldest first (one per publishing session that began in a
        second of its own: see await_own_recording)."""
        files = [os.path.join(self.record_dir, f) for f in os.listdir(self.record_dir)
                 if f.startswith(name + "-") and f.endswith(".flv")]
        return sorted(files, key=lambda p: (os.path.getmtime(p), p))

    def await_own_recording(self, name):
        """Waits until a session of `name` begun from now on gets a recording of its own: nginx
        names a recording `name-SECONDS.flv` after the wall-clock second its session began, so
        a second session begun in the same second writes over the first one's file."""
        prefix = os.path.join(self.record_dir, name + "-")
        began = [int(p[len(prefix):-4]) for p in self.recordings(name)
                 if p[len(prefix):-4].isdigit()]
        if began:
            time.sleep(max(0.0, max(began) + 1 - time.time()))

    def error_log(self):
        return self._read("error.log")

    def start_error(self):
        """Why the last start failed: nginx's own complaints ("[emerg]", "[alert]", "[crit]")
        from its error log and its standard error, else the tail of both, else how it ended."""
        text = "".join(self._read(name, self._marks.get(name, 0)) for name in LOGS)
        grave = [line for line in text.splitlines()
                 if any(level in line for level in ("[emerg]", "[alert]", "[crit]"))]
        reason = "\n".join(dict.fromkeys(grave)) or text.strip()
        if not reason and self.last_exit is not None:
            reason = "exited with %d and logged nothing" % self.last_exit
        return reason[-2000:] or "no answer on its ports and nothing logged"

    def _read(self, name, offset=0):
        try:
            with open(os.path.join(self.prefix, name), "rb") as f:
                f.seek(offset)
                return f.read().decode(errors="replace")
        except OSError:
            return ""


def _children(pid):
    """Processes whose parent is pid (nginx's workers)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


async def until(predicate, timeout=30):
    """wait_until from a coroutine, on a thread of its own."""
    return await asyncio.to_thread(wait_until, predicate, timeout)


def _picture_tags(path):
    """The bodies of the coded-picture tags (not sequence headers) of the FLV file at `path`; a
    tag still being written is left out."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return []
    tags, at = [], 13
    while at + 11 <= len(data):
        kind, size = data[at], int.from_bytes(data[at + 1:at + 4], "big")
        if at + 11 + size > len(data):
            break
        body = data[at + 11:at + 11 + size]
        if kind == 9 and len(body) >= 2 and body[0] & 0x0F == 7 and body[1] == 1:
            tags.append(body)
        at += 11 + size + 4
    return tags


def coded_pictures(path):
    """How many coded pictures (not sequence headers) the FLV file at `path` holds so far; a tag
    still being written is not counted."""
    return len(_picture_tags(path))


def picture_slices(path):
    """The slices (NAL units of type 1 or 5) in each coded-picture tag of the FLV file at `path`."""
    counts = []
    for body in _picture_tags(path):
        slices, i = 0, 5
        while i + 4 < len(body):
            slices += body[i + 4] & 0x1F in (1, 5)
            i += 4 + int.from_bytes(body[i:i + 4], "big")
        counts.append(slices)
    return counts


def probe(path):
    """ffprobe of a recording: {"streams": [...], "packets": [...]} with per-packet fields."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_streams", "-show_packets", "-of", "json", path],
        capture_output=True, check=True, timeout=120).stdout
    return json.loads(out)


def probe_frames(path, stream="v"):
    """Decoded frames of one stream (width, height, key_frame, pts_time), for size changes."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", stream, "-show_frames", "-show_entries",
         "frame=width,height,key_frame,pts_time,pict_type", "-of", "json", path],
        capture_output=True, check=True, timeout=120).stdout
    return json.loads(out).get("frames", [])


def serve():
    """One server for a test in another language, driven over standard input and output.

    First line out: {"rtmp_port", "http_port", "record_dir", "prefix", "pid"}. Commands in, each
    answered with one line: "alive 1" / "alive 0", "drop NAME" ("ok 1" when a publisher was
    dropped), "publishers" (a JSON list), "stop". End of input stops the server too.
    """
    import sys
    server = Nginx()
    try:
        server.start()
        print(json.dumps({"rtmp_port": server.rtmp_port, "http_port": server.http_port,
                          "record_dir": server.record_dir, "prefix": server.prefix,
                          "pid": server.proc.pid}), flush=True)
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "alive":
                server.set_alive(words[1:] == ["1"])
                print("ok", flush=True)
            elif words[0] == "drop":
                print("ok %d" % server.drop_publisher(words[1]), flush=True)
            elif words[0] == "publishers":
                print(json.dumps(server.publishers()), flush=True)
            elif words[0] == "stop":
                break
            else:
                print("error unknown command", flush=True)
    finally:
        server.stop()
        if not os.environ.get("CORVANE_KEEP_NGINX"):
            shutil.rmtree(server.prefix, ignore_errors=True)
        print("stopped", flush=True)


if __name__ == "__main__":
    serve()
