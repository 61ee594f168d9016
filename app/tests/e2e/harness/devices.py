"""Devices that come and go under a running program: the synthetic cameras' table file, the
notification FIFO that delivers device arrivals and removals, and the camera's picture stamps.

    devices = PluggedDevices()
    with DrivenLive(env=devices.env()) as live:
        ...
        devices.set_cameras([])                 # the camera is unplugged ...
        devices.notify("removal /dev/video0")   # ... and the system says so
    devices.close()

The program reads the table and the FIFO as the synthetic camera and the notify source document
them (VOXA_SYNTHETIC_CAMERAS "@<file>", VORLAN_NOTIFY_FIFO).
"""
import json
import os
import shutil
import tempfile
import time

from harness.live_session import DrivenLive

SYNTHETIC_CAMERA = {"name": "Synthetic Camera", "id": "synthetic:0"}


class PluggedDevices:
    def __init__(self, cameras=(SYNTHETIC_CAMERA,)):
        self.folder = tempfile.mkdtemp(prefix="corvane-devices-")
        self.table = os.path.join(self.folder, "cameras.json")
        self.fifo = os.path.join(self.folder, "notify")
        self.stamps = os.path.join(self.folder, "camera-stamps")
        os.mkfifo(self.fifo, 0o600)
        self.set_cameras(list(cameras))

    def env(self):
        """The program's environment for these devices."""
        return {"VOXA_SYNTHETIC_CAMERAS": "@" + self.table,
                "VOXA_SYNTHETIC_CAMERA_STAMPS": self.stamps,
                "VORLAN_NOTIFY_FIFO": self.fifo}

    def set_cameras(self, cameras):
        """Replaces the cameras present (a rename, so no half-written table is read)."""
        part = self.table + ".part"
        with open(part, "w") as f:
            json.dump(cameras, f)
        os.rename(part, self.table)

    def notify(self, line):
        """One notification line ("removal <path>", "arrival <path>"). Non-blocking: a program
        that does not read the FIFO fails here instead of hanging."""
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)

    def pictures(self):
        """How many pictures the synthetic cameras delivered so far."""
        try:
            with open(self.stamps) as f:
                return sum(1 for _ in f)
        except OSError:
            return 0

    def delivering(self, within=1.5):
        """Whether a picture arrives within `within` seconds."""
        before = self.pictures()
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if self.pictures() > before:
                return True
            time.sleep(0.05)
        return False

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


async def go_live(live, fe, choices, sources=(115, 116, 114), on_enabled=None):
    """Brings the live of the DrivenLive `live` up on the front end `fe` (its heartbeat going):
    announces it, sends its server, chooses the devices as given ({112 or 113: {id, name}}),
    whether listed or not, switches `sources` on (the others off), calls `on_enabled` (awaited),
    and starts the live."""
    fe.start_heartbeat()
    await fe.send(100, {"liveId": "devices", "streamType": 0})
    await fe.expect(100)
    await fe.send(101, {"streamServersInfo": live.server_infos()})
    await fe.expect(200)
    for type_, device in choices.items():
        await fe.send(type_, device)
        assert (await fe.expect(type_))["code"] == 1
    assert (await fe.expect(101, timeout=90))["code"] == 1
    for type_ in (115, 116, 114):
        await fe.send(type_, {"enable": 1 if type_ in sources else 0})
        await fe.expect(type_)
    if on_enabled:
        await on_enabled()
    assert (await DrivenLive.switch(fe, 2))[0] == 1
