"""A private PulseAudio whose address is known before the server runs: a client started first
finds no server there, as when the program starts before the user's desktop session.

    pulse = LatePulseServer().prepare()
    ... start the client with env=pulse.env ...
    pulse.launch()          # the server comes, on that same socket
    pulse.close()
"""
import os
import tempfile

from harness.pulse import PulseServer


class LatePulseServer(PulseServer):
    def prepare(self):
        """Makes the server's folder and address without starting it."""
        self.folder = tempfile.mkdtemp(prefix="pulse-")
        os.makedirs(os.path.join(self.folder, "runtime"), mode=0o700)
        return self

    def launch(self, timeout=15.0):
        """Starts the server on the prepared socket, with the usual sinks and microphone."""
        return self.restart(timeout)
