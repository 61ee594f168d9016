#pragma once
// What a V4L2 device offers, the choice of the pixel format for one open, and the conversion of
// its pictures to I420. Kept apart from the device calls so they can be checked without a device.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace voxa::camera_capture::internal {

constexpr uint32_t FourCc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
constexpr uint32_t kFourCcYuyv = FourCc('Y', 'U', 'Y', 'V');
constexpr uint32_t kFourCcMjpeg = FourCc('M', 'J', 'P', 'G');

// Sizes of one pixel format: a discrete size has min == max; a stepwise range steps from min.
struct SizeRange {
  uint32_t minWidth, maxWidth, stepWidth;
  uint32_t minHeight, maxHeight, stepHeight;
  uint32_t maxFps;  // the highest rate offered at these sizes; 0 when the device does not say
};

struct PixelFormat {
  uint32_t fourcc;
  std::vector<SizeRange> sizes;
};

bool Covers(const SizeRange& range, uint32_t width, uint32_t height);

// The highest rate offered for format at width x height; -1 when the size is not offered, 0 when
// offered at an unknown rate.
int64_t RateAt(const PixelFormat& format, uint32_t width, uint32_t height);

// The format to open width x height at fps with, or 0 when neither YUYV nor MJPEG offers the size.
// YUYV needs no decoding and is taken when it reaches fps; otherwise MJPEG, which carries large
// pictures at full rate over USB 2; otherwise YUYV at the lower rate it has.
uint32_t ChooseFormat(const std::vector<PixelFormat>& formats, uint32_t width, uint32_t height,
                      uint32_t fps);

// Converts one captured picture into dst (width * height * 3 / 2 bytes, I420). YUYV rows are
// stride bytes apart; an MJPEG picture must decode to exactly width x height. false for a picture
// that is too short, damaged or of another size; dst is then undefined.
bool ConvertToI420(uint32_t fourcc, const uint8_t* src, size_t size, uint32_t stride, int width,
                   int height, uint8_t* dst);

}  // namespace voxa::camera_capture::internal
