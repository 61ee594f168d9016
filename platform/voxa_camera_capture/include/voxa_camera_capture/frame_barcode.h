#pragma once
// The frame-number barcode that the synthetic camera draws across the top of each picture, and
// its reader. The code is 44 equal cells across the full width of a band at the top (a tenth of
// the height): white, black, the 32 bits of the number (most significant first, white = 1), an
// 8-bit check, white, black. All positions are fractions of the picture, so the code survives
// scaling, and cells are wide enough to survive lossy encoding; only luma carries it.
// app/tests/e2e/harness/barcode.py reads the same code from Python.
#include <cstdint>

#include "voxa_camera_capture/camera_capture.h"

namespace voxa::camera_capture {

// Draws number into the band of a luma plane (width x height, rows of stride bytes).
VOXA_CAMERA_CAPTURE_API void DrawFrameBarcode(uint8_t* luma, int stride, int width, int height,
                                              uint32_t number);

// Reads the number from a luma plane; false when no valid code is found. A picture turned upside
// down (as bottom-up pixel rows are) is read as well.
VOXA_CAMERA_CAPTURE_API bool ReadFrameBarcode(const uint8_t* luma, int stride, int width,
                                              int height, uint32_t* number);

}  // namespace voxa::camera_capture
