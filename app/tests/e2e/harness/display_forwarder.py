"""A display of the test's own in front of a real X server, as X forwarding (ssh -X) puts one: each
connection is passed both ways to the server until the forwarder is cut, the way a forwarder whose
far end went breaks them.

    with Xvfb(1920, 1080) as x, DisplayForwarder(x.display) as forwarder:
        env["DISPLAY"] = forwarder.display
        ...
        forwarder.cut()    # no more connections; a write into an open one fails (EPIPE, SIGPIPE)
        forwarder.close()  # the open ones end: their readers see the end

It listens in the abstract socket namespace, where Xlib and xcb look first, on a display number
that is free there. Only threads run here; close() shuts and closes every socket, which ends them.
"""
import socket
import threading


def _address(display):
    return "\0/tmp/.X11-unix/X" + display.lstrip(":")


def _shutdown(s, how):
    try:
        s.shutdown(how)
    except OSError:
        pass


class DisplayForwarder:
    def __init__(self, server, first=600, last=699):
        self.server = server
        self.lock = threading.Lock()
        self._cut = False
        self._pairs = []  # (the client's connection, ours to the server)
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.display = None
        for number in range(first, last + 1):
            try:
                self._listener.bind(_address(":%d" % number))
            except OSError:
                continue
            self.display = ":%d" % number
            break
        if self.display is None:
            self._listener.close()
            raise RuntimeError("no free display number for the forwarder")
        self._listener.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                up.connect(_address(self.server))
            except OSError:
                client.close()
                up.close()
                continue
            with self.lock:
                if self._cut:
                    client.close()
                    up.close()
                    return
                self._pairs.append((client, up))
            threading.Thread(target=self._pump, args=(client, up), daemon=True).start()
            threading.Thread(target=self._pump, args=(up, client), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        # Ends quietly: shutting a side is cut's and close's to do.
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    return
                dst.sendall(data)
        except OSError:
            return

    def cut(self):
        """Takes no connection more and nothing more from the open ones, which stay open."""
        with self.lock:
            if self._cut:
                return
            self._cut = True
            pairs = list(self._pairs)
        _shutdown(self._listener, socket.SHUT_RDWR)  # wakes the accepting thread
        self._listener.close()
        for client, _ in pairs:
            _shutdown(client, socket.SHUT_RD)

    def close(self):
        self.cut()
        with self.lock:
            pairs, self._pairs = self._pairs, []
        for pair in pairs:
            for s in pair:
                _shutdown(s, socket.SHUT_RDWR)
                s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
