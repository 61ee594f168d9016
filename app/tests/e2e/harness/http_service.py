"""A scripted HTTP service on 127.0.0.1 at a free port, for the program's HTTP peers (report
sinks, the remote-setting service, the update service).

    with HttpService(lambda request: (200, b'{"ok": 1}')) as service:
        url = service.url("/report")
        ...
        request = service.wait_for(lambda r: r.path == "/report", timeout=10)

The handler gets a Request and returns (status, body) or (status, body, content type); without a
handler every request gets 200 and an empty body. Every request is recorded, in order.
"""
import http.server
import threading
import time


class Request:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body

    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def __repr__(self):
        return f"Request({self.method} {self.path}, {len(self.body)} bytes)"


class HttpService:
    def __init__(self, handler=None):
        self.handler = handler or (lambda request: (200, b""))
        self.requests = []
        self._lock = threading.Condition()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                request = Request(self.command, self.path, dict(self.headers), body)
                answer = service.handler(request)
                status, payload = answer[0], answer[1]
                kind = answer[2] if len(answer) > 2 else "application/json"
                if isinstance(payload, str):
                    payload = payload.encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(payload)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(payload)
                with service._lock:
                    service.requests.append(request)
                    service._lock.notify_all()

            do_GET = do_POST = do_PUT = _serve

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def wait_for(self, predicate=lambda request: True, timeout=30.0):
        """The first recorded request that matches; fails when none arrives in time."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for request in self.requests:
                    if predicate(request):
                        return request
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no matching request in {timeout} s; got {self.requests}")
                self._lock.wait(left)

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
