"""A player attached to a stream at the server: ffprobe reading it over RTMP and printing every
packet as it comes. nginx keeps a player subscribed while the publisher leaves and a new one
comes, so it sees what a viewer who stays across a pause or a reconnect sees.

    player = Player(server.rtmp_url("key"))
    ...
    packets = player.packets()        # ends it; [Packet] in arrival order
    print(time_going_back(packets))   # [] when no stamp went back on its track
"""
import signal
import subprocess
from collections import namedtuple

# kind: "video" or "audio"; dts: milliseconds; key: a key picture (video).
Packet = namedtuple("Packet", "kind dts key")


class Player:
    def __init__(self, url):
        self.proc = subprocess.Popen(
            ["ffprobe", "-v", "error", "-show_packets", "-of", "csv=p=0", "-show_entries",
             "packet=codec_type,dts,flags", url],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
            text=True)

    def packets(self):
        """Ends the player by its id and returns what it received."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            out = self.proc.communicate(timeout=10)[0]
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out = self.proc.communicate()[0]
        found = []
        for line in out.splitlines():
            fields = line.split(",")
            if len(fields) >= 3 and fields[1].lstrip("-").isdigit():
                found.append(Packet(fields[0], int(fields[1]), fields[2].startswith("K")))
        return found

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def time_going_back(packets):
    """[(kind, previous dts, dts)] for every packet stamped before the one before it on its
    track."""
    last, back = {}, []
    for p in packets:
        if p.kind in last and p.dts < last[p.kind]:
            back.append((p.kind, last[p.kind], p.dts))
        last[p.kind] = p.dts
    return back
