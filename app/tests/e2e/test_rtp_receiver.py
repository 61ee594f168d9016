"""The RTP receiver's own checks: each fault a sender could make is reported."""
import socket
import struct
import time

import pytest

from harness.rtp_receiver import RtpReceiver


def packet(seq, ts, pt=96, marker=True, ssrc=7, payload=b"\x41\x01", first=0x80):
    return struct.pack("!BBHII", first, (0x80 if marker else 0) | pt, seq, ts, ssrc) + payload


AAC = b"\x00\x10\x00\x10" + b"\x21\x10"  # AU-headers-length 16, one AU of 2 bytes


@pytest.mark.parametrize("packets, error", [
    ([packet(1, 90), packet(2, 180)], None),
    ([packet(1, 90, first=0x40)], "version 1"),
    ([packet(1, 90), packet(3, 180)], "sequence 3 after 1"),
    ([packet(1, 90), packet(2, 180, ssrc=8)], "SSRC 8 after 7"),
    ([packet(1, 90, marker=False), packet(2, 180)], "ended without the marker bit"),
    ([packet(1, 95)], "not a whole millisecond"),
    ([packet(1, 44, pt=97, payload=AAC)], None),                # 1 ms
    ([packet(1, 45, pt=97, payload=AAC)], "44.1 kHz clock"),
    ([packet(1, 44, pt=97, payload=AAC, marker=False)], "without the marker bit"),
])
def test_faults_of_a_sender_are_reported(packets, error):
    with RtpReceiver() as receiver:
        with socket.create_connection(("127.0.0.1", receiver.rtp_port)) as s:
            for p in packets:
                s.sendall(struct.pack("!H", len(p)) + p)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            stats = receiver.stats()
            if stats["errors"] or stats["packets"] == len(packets):
                break
            time.sleep(0.02)
        time.sleep(0.1)  # any later fault of the same packets
        errors = receiver.stats()["errors"]
        if error is None:
            assert errors == []
        else:
            assert any(error in e for e in errors), errors
