"""A real browser as the front end: headless chromium loads a page from a loopback HTTP server and
connects with `new WebSocket(url, "null")`; the same page from an origin outside the allow-list
is refused. Names resolve only to loopback inside the browser."""
import http.server
import os
import queue
import sys
import threading
import urllib.parse

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "component", "http_server", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from harness.browser import LOOPBACK_ONLY, Chromium  # noqa: E402
from wshost import Host  # noqa: E402


class PageServer:
    """Serves the page and takes the page's report, on 127.0.0.1."""

    def __init__(self):
        self.results = queue.Queue()
        page = open(os.path.join(HERE, "browser_page.html"), "rb").read()
        results = self.results

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlparse(self.path)
                if url.path == "/result":
                    results.put(dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True)))
                    body, kind = b"", "text/plain"
                else:
                    body, kind = page, "text/html"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture(scope="module")
def host():
    with Host(program="websocket_controller_host") as h:
        yield h


@pytest.fixture(scope="module")
def pages():
    server = PageServer()
    yield server
    server.close()


def browse(url, pages):
    """Opens `url` in headless chromium and returns the page's report."""
    rules = "MAP front.test 127.0.0.1, MAP other.test 127.0.0.1, " + LOOPBACK_ONLY
    with Chromium(host_rules=rules) as browser:
        browser.open(url)
        return pages.results.get(timeout=90)


def page_url(pages, host, page_host, protocol):
    ws = host.url("websocket1", "/signal")
    return "http://%s:%d/?%s" % (page_host, pages.port,
                                 urllib.parse.urlencode({"ws": ws, "protocol": protocol}))


@pytest.mark.parametrize("protocol", ["null", "none"])
def test_a_loopback_page_connects_sends_and_receives(host, pages, protocol):
    report = browse(page_url(pages, host, "127.0.0.1", protocol), pages)
    assert report["result"] == "open", report
    assert report["protocol"] == ("null" if protocol == "null" else "")
    assert report["echo"] == "from the browser"
    host.wait_out(r"recv %s 16\n" % report["id"])


def test_a_page_offering_another_subprotocol_fails_in_the_browser(host, pages):
    report = browse(page_url(pages, host, "127.0.0.1", "foo"), pages)
    assert report == {"result": "closed", "code": "1006"}


def test_a_page_from_a_disallowed_origin_is_refused(host, pages):
    connects = host.log().count("have new websocket connection")
    report = browse(page_url(pages, host, "other.test", "null"), pages)
    assert report == {"result": "closed", "code": "1006"}
    host.wait_out(r'refused a WebSocket from origin "http://other.test:%d"; allow it in the '
                  r'setting "httpserver.allowed_origins"' % pages.port, source=host.log)
    assert host.log().count("have new websocket connection") == connects
