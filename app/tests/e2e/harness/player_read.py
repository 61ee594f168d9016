"""A recording's pictures read back to RGB as a player reads them: with the colour matrix and
range its own tags give, and where it has none, with the guess players make (BT.709 for HD
pictures, BT.601 below, limited range).

    read = PlayerRead.of(path)            # the tags ffprobe finds in the stream
    width, height, rgb = read.picture(path, at=3.0)    # rgb24 bytes
    rows_of(width, rgb, [y, ...])[y][x]                # (r, g, b)
"""
import json
import subprocess

# ffprobe's color_space names, as the scale filter's matrix names.
MATRICES = {"bt709": "bt709", "smpte170m": "bt601", "bt470bg": "bt601", "fcc": "fcc",
            "smpte240m": "smpte240m", "bt2020nc": "bt2020", "bt2020c": "bt2020"}
RANGES = {"tv": "tv", "pc": "pc"}


def stream_tags(path):
    """color_space, color_range, color_primaries, color_transfer and the size of the first
    video stream, as ffprobe reports them ("unknown" where the stream says nothing)."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=width,height,color_space,color_range,color_primaries,color_transfer",
         "-of", "json", path], capture_output=True, check=True, timeout=60).stdout
    return json.loads(out)["streams"][0]


class PlayerRead:
    def __init__(self, matrix, colour_range, tags):
        self.matrix, self.range, self.tags = matrix, colour_range, tags

    @classmethod
    def of(cls, path):
        tags = stream_tags(path)
        guess = "bt709" if tags["width"] >= 1280 or tags["height"] > 576 else "bt601"
        return cls(MATRICES.get(tags.get("color_space"), guess),
                   RANGES.get(tags.get("color_range"), "tv"), tags)

    def __str__(self):
        return "%s %s range (stream tags: %s)" % (self.matrix, self.range, ", ".join(
            "%s=%s" % (k, self.tags.get(k, "unknown"))
            for k in ("color_space", "color_range", "color_primaries", "color_transfer")))

    def picture(self, path, at):
        """(width, height, rgb24 bytes) of the picture `at` seconds into the recording."""
        width, height = self.tags["width"], self.tags["height"]
        scale = ("scale=in_color_matrix=%s:in_range=%s:out_range=pc:"
                 "flags=bicubic+accurate_rnd+full_chroma_int,format=rgb24") % (self.matrix, self.range)
        raw = subprocess.run(
            ["ffmpeg", "-nostdin", "-v", "error", "-ss", str(at), "-i", path, "-frames:v", "1",
             "-vf", scale, "-f", "rawvideo", "-"], capture_output=True, check=True,
            timeout=60).stdout
        if len(raw) != width * height * 3:
            raise AssertionError("decoded %d bytes for %dx%d" % (len(raw), width, height))
        return width, height, raw


def rows_of(width, raw, ys):
    """{y: [(r, g, b) of each pixel]} of rows `ys` of an rgb24 picture `width` wide."""
    rows = {}
    for y in ys:
        line = raw[y * width * 3:(y + 1) * width * 3]
        rows[y] = [tuple(line[i:i + 3]) for i in range(0, len(line), 3)]
    return rows
