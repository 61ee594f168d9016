"""What a server recorded, read for checks of how sound and pictures begin and run on: the tags
of an FLV recording in the order they arrived (nginx-rtmp writes them so; ffprobe's packets are
sorted), and its sound decoded, with the strength of a test tone over time.

    tags = read_tags(path)
    print(start_offset(tags))   # first AAC frame's time minus the first picture's, in ms
    windows = tone_windows(decoded_sound(path), 440)   # [(ms from the first sample, amplitude)]
"""
import math
import struct
import subprocess
from collections import namedtuple

AUDIO, VIDEO = 8, 9

# kind: AUDIO or VIDEO; time: the tag's timestamp in ms; header: a sequence header, not media;
# body: the tag's payload (for AAC, from the AAC packet type on).
Tag = namedtuple("Tag", "kind time header body")


def read_tags(path):
    """Every complete audio and video tag of the file, in file order."""
    with open(path, "rb") as f:
        data = f.read()
    tags, at = [], 9 + 4  # the file header, then the first previous-tag size
    while at + 11 <= len(data):
        kind, size = data[at], int.from_bytes(data[at + 1:at + 4], "big")
        if at + 11 + size > len(data):
            break  # a tag still being written
        time = int.from_bytes(data[at + 4:at + 7], "big") | (data[at + 7] << 24)
        body = data[at + 11:at + 11 + size]
        if kind == VIDEO and len(body) >= 2:
            tags.append(Tag(VIDEO, time, body[1] == 0, body))
        elif kind == AUDIO and len(body) >= 2:
            tags.append(Tag(AUDIO, time, body[1] == 0, body))
        at += 11 + size + 4
    return tags


def media(tags, kind):
    return [t for t in tags if t.kind == kind and not t.header]


def start_offset(tags):
    """The first AAC frame's timestamp minus the first picture's, in ms (None without either)."""
    audio, video = media(tags, AUDIO), media(tags, VIDEO)
    if not audio or not video:
        return None
    return audio[0].time - video[0].time


def pictures_before_sound(tags):
    """The times of the pictures that reached the server before the first AAC frame did."""
    ahead = []
    for tag in tags:
        if tag.header:
            continue
        if tag.kind == AUDIO:
            break
        ahead.append(tag.time)
    return ahead


def audio_steps(tags):
    """The steps in ms between consecutive AAC frames, in file order."""
    times = [t.time for t in media(tags, AUDIO)]
    return [b - a for a, b in zip(times, times[1:])]


SOUND_RATE = 44100


def decoded_sound(path):
    """The recording's sound decoded to mono 16-bit samples at SOUND_RATE, in stream order."""
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar", str(SOUND_RATE),
         "-f", "s16le", "-"], capture_output=True, check=True, timeout=120).stdout
    return struct.unpack("<%dh" % (len(raw) // 2), raw[:len(raw) // 2 * 2])


def tone_amplitude(samples, frequency, rate=SOUND_RATE):
    """The amplitude of a sine of `frequency` in `samples` (Goertzel)."""
    n = len(samples)
    if n == 0:
        return 0.0
    coefficient = 2 * math.cos(2 * math.pi * frequency / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coefficient * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
    return 2 * math.sqrt(max(power, 0.0)) / n


def tone_windows(samples, frequency, window_ms=100, rate=SOUND_RATE):
    """(start ms from the first sample, amplitude) of the tone in each window of the sound."""
    size = rate * window_ms // 1000
    return [(i * 1000 // rate, tone_amplitude(samples[i:i + size], frequency, rate))
            for i in range(0, len(samples) - size + 1, size)]
