"""A raw WebSocket client over a plain socket, for what a well-behaved client library refuses to
do: odd handshakes, malformed frames, never reading."""
import base64
import os
import socket
import struct


def connect(port, timeout=10):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def handshake_request(path="/echo", headers=None, upgrade=True):
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1"]
    if upgrade:
        key = base64.b64encode(os.urandom(16)).decode()
        lines += ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: " + key,
                  "Sec-WebSocket-Version: 13"]
    lines += ["%s: %s" % item for item in (headers or {}).items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def handshake_request_with_keys(path, keys, headers=None):
    """An upgrade request that carries each of `keys` as a Sec-WebSocket-Key header (none, one
    or several; the texts as given)."""
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1", "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Version: 13"]
    lines += ["Sec-WebSocket-Key: " + key for key in keys]
    lines += ["%s: %s" % item for item in (headers or {}).items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def close_frame(code, reason=b""):
    """A client close frame with a status code and a reason of raw bytes."""
    return frame(code.to_bytes(2, "big") + reason, opcode=0x8)


def read_response_head(sock):
    """The response's status line and headers (names in lower case)."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(4096)
        except ConnectionError:
            chunk = b""
        if not chunk:
            return 0, {}
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    status = int(head[0].split()[1]) if head and len(head[0].split()) > 1 else 0
    headers = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers


def open_ws(port, path="/echo", headers=None):
    """A socket past a successful handshake."""
    sock = connect(port)
    sock.sendall(handshake_request(path, headers))
    status, _ = read_response_head(sock)
    if status != 101:
        sock.close()
        raise AssertionError("handshake answered %d" % status)
    return sock


def frame(payload, opcode=0x1, fin=True, mask=True, length=None):
    """One client frame; `length` overrides the announced payload length."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_frame(sock):
    """(opcode, payload) of one server message, its fragments joined, or of one control frame;
    (None, b"") when the peer has closed."""
    opcode, fin, payload = read_one_frame(sock)
    while opcode is not None and not fin and opcode < 0x8:
        _, fin, more = read_one_frame(sock)
        payload += more
    return opcode, payload


def read_one_frame(sock):
    """(opcode, fin, payload) of one server frame; (None, True, b"") when the peer has closed."""
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data
    try:
        b0, b1 = exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", exact(8))[0]
        return b0 & 0x0F, bool(b0 & 0x80), exact(n)
    except (EOFError, ConnectionError):
        return None, True, b""


def wait_closed(sock, timeout=10):
    """True when the server ends the connection (a close frame or end of stream) in time,
    skipping data and pings."""
    sock.settimeout(timeout)
    try:
        while True:
            opcode, _ = read_frame(sock)
            if opcode in (None, 0x8):
                return True
    except socket.timeout:
        return False


def connect_with_receive_buffer(port, receive_buffer, timeout=10):
    """As connect, with the socket's receive buffer set to `receive_buffer` bytes before the
    connection opens, so the window offered to the server is that small from the start."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(timeout)
    sock.connect(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


TCP_ESTABLISHED = 1


def peer_send_queue(sock):
    """(state, bytes) of the kernel's send queue at the server's end of the loopback connection
    `sock`, as /proc/net/tcp shows it: the bytes that end has written and `sock`'s side has not
    taken yet, and the kernel's TCP state number of that end (TCP_ESTABLISHED, ...); None once
    that end is gone."""
    server_port = sock.getpeername()[1]
    client_port = sock.getsockname()[1]
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local, remote = fields[1].split(":")[1], fields[2].split(":")[1]
            if int(local, 16) == server_port and int(remote, 16) == client_port:
                return int(fields[3], 16), int(fields[4].split(":")[0], 16)
    return None
