"""A loopback HTTPS collector with a certificate no system store trusts.

Usage: tls_sink.py CERT KEY PORT_FILE LOG_FILE. Writes its port to PORT_FILE once listening and
one line per event to LOG_FILE: "body <text>" for each request received, "refused" for each
handshake the client broke off.
"""
import http.server
import ssl
import sys

cert, key, port_file, log_file = sys.argv[1:5]


def log(line):
    with open(log_file, "a") as f:
        f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        log("body " + self.rfile.read(length).decode("utf-8", "replace"))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class Server(http.server.HTTPServer):
    def handle_error(self, request, client_address):
        log("refused")


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server = Server(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)


def get_request():
    sock, address = server.socket.accept()
    try:
        sock.do_handshake()
    except (ssl.SSLError, OSError):
        log("refused")
        sock.close()
        raise
    return sock, address


server.get_request = get_request
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os  # noqa: E402

os.rename(port_file + ".tmp", port_file)
server.serve_forever()
