"""Reads the frame number that the synthetic camera draws across the top of each picture.

The code is 44 equal cells across the full width of the top tenth of the picture: white, black,
the 32 bits of the number (most significant first, white = 1), an 8-bit check, white, black.
Only luma carries it, and all positions are fractions of the picture, so it reads back after
scaling and lossy encoding. The C++ twin is platform/voxa_camera_capture/frame_barcode.h.

    number = read_barcode(luma_bytes, width, height)   # None when no valid code
"""

CELLS = 44
BIT_CELLS = 32
CHECK_CELLS = 8
MIN_CONTRAST = 64


def _check_byte(number):
    total = (number & 0xFF) + ((number >> 8) & 0xFF) + ((number >> 16) & 0xFF) + (number >> 24)
    return (total & 0xFF) ^ 0x5A


def _cell_mean(luma, stride, width, height, cell, flipped):
    band = height // 10 if height // 10 > 0 else height
    x0 = cell * width // CELLS
    x1 = (cell + 1) * width // CELLS
    sx0 = x0 + (x1 - x0) // 4
    sx1 = x1 - (x1 - x0) // 4
    total = 0
    count = 0
    for y in range(band // 4, band - band // 4):
        row = height - 1 - y if flipped else y
        line = luma[row * stride + sx0: row * stride + sx1]
        total += sum(line)
        count += len(line)
    return total // count if count else 0


def _read(luma, stride, width, height, flipped):
    means = [_cell_mean(luma, stride, width, height, i, flipped) for i in range(CELLS)]
    white = (means[0] + means[CELLS - 2]) // 2
    black = (means[1] + means[CELLS - 1]) // 2
    if white - black < MIN_CONTRAST:
        return None
    threshold = (white + black) // 2
    bits = [m > threshold for m in means]
    number = 0
    for bit in bits[2:2 + BIT_CELLS]:
        number = (number << 1) | int(bit)
    check = 0
    for bit in bits[2 + BIT_CELLS:2 + BIT_CELLS + CHECK_CELLS]:
        check = (check << 1) | int(bit)
    return number if check == _check_byte(number) else None


def read_barcode(luma, width, height, stride=None):
    """The frame number in a luma plane (bytes), also when the picture is upside down."""
    stride = width if stride is None else stride
    if width < 2 * CELLS or height < 8 or stride < width or len(luma) < stride * height:
        return None
    number = _read(luma, stride, width, height, False)
    return number if number is not None else _read(luma, stride, width, height, True)


def read_band(luma, width, rows, stride=None):
    """The frame number in a plane that holds the code's band alone (a picture's top tenth cut
    out, as ffmpeg's crop filter gives it), `rows` rows high; None when no valid code."""
    stride = width if stride is None else stride
    if width < 2 * CELLS or rows < 4 or stride < width or len(luma) < stride * rows:
        return None
    # _read takes the band as a picture's top tenth.
    return _read(luma, stride, width, rows * 10, False)
