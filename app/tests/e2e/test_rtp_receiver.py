"""The RTP receiver's own checks: each fault a sender could make is reported."""
import socket
import struct
import time

import pytest

from harness.rtp_receiver import RtpReceiver


def packet(seq, ts, pt=96, marker=True, ssrc=7, payload=b"\x41\x01", first=0x80):
    return struct.pack("!BBHII", first, (0x80 if marker else 0) | pt, seq, ts, ssrc) + payload


AAC = b"\x00\x10\x00\x10" + b"\x21\x10"  # AU-headers-length 16, one AU of 2 bytes


def aac(seq, *steps, start=44100):
    """AAC frames from seq on: the first at `start`, each next the given ticks later."""
    out, ts = [packet(seq, start, pt=97, payload=AAC)], start
    for n, step in enumerate(steps, 1):
        ts = (ts + step) & 0xFFFFFFFF
        out.append(packet(seq + n, ts, pt=97, payload=AAC))
    return out


@pytest.mark.parametrize("packets, error", [
    ([packet(1, 90), packet(2, 180)], None),
    ([packet(1, 90, first=0x40)], "version 1"),
    ([packet(1, 90), packet(3, 180)], "sequence 3 after 1"),
    ([packet(1, 90), packet(2, 180, ssrc=8)], "SSRC 8 after 7"),
    ([packet(1, 90, marker=False), packet(2, 180)], "ended without the marker bit"),
    ([packet(1, 95)], "not a whole millisecond"),
    # Two slices of one picture, each marked as though it ended it.
    ([packet(1, 90), packet(2, 90), packet(3, 180)], "goes on after its marker bit"),
    ([packet(1, 90, marker=False), packet(2, 90), packet(3, 180)], None),
    ([packet(1, 180), packet(2, 90)], "goes back"),
    ([packet(1, 2**32 // 90 * 90 - 90), packet(2, 90)], None),   # the clock wraps
    ([packet(1, 44, pt=97, payload=AAC, marker=False)], "without the marker bit"),
    (aac(1, 1024, 1024, 1024), None),
    (aac(1, 1024, 3072, 1024), None),                            # two frames missing
    (aac(1, 1024, 1024, start=2**32 - 1024), None),              # the clock wraps
    # Stamped milliseconds times 44.1: 23 and 24 ms apart.
    (aac(1, 1014, 1058), "comes 1014 ticks after 44100, not 1024"),
    (aac(1, 1058), "comes 1058 ticks"),
    (aac(1, 1024, 1536), "comes 1536 ticks"),
    (aac(1, 1024, 2**32 - 10), "goes back 10 ticks"),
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


def test_audio_steps_are_counted_by_their_size():
    with RtpReceiver() as receiver:
        frames = aac(1, 1024, 1024, 5000, 1024)
        with socket.create_connection(("127.0.0.1", receiver.rtp_port)) as s:
            for p in frames:
                s.sendall(struct.pack("!H", len(p)) + p)
        deadline = time.monotonic() + 10
        while receiver.stats()["packets"] < len(frames) and time.monotonic() < deadline:
            time.sleep(0.02)
        stats = receiver.stats()
        assert stats["audio_steps"] == {"1024": 3, "5000": 1} and stats["errors"] == []
