/*
 * Picks the pixel format to open a V4L2 device with and turns each captured picture into
 * limited-range I420. ChooseFormat asks RateAt, which asks Covers, for the best rate each format
 * has at the wanted size. ConvertToI420 checks its input and splits the output buffer into planes,
 * then hands YUYV to libyuv and MJPEG to TurboJPEG, whose planes are narrowed afterwards. The
 * narrowing tables are the only state kept between calls.
 */
#include "v4l2_formats.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <turbojpeg.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace voxa::camera_capture::internal {

bool Covers(const SizeRange& range, uint32_t width, uint32_t height) {
  if (width < range.minWidth || width > range.maxWidth) return false;
  if (height < range.minHeight || height > range.maxHeight) return false;
  // Steps count from the minimum, not from zero: with minimum 160 and step 16, width 176 is
  // covered and 170 is not. A step of 0 or 1 skips the test, which also keeps the modulo from
  // dividing by zero.
  if (range.stepWidth > 1 && (width - range.minWidth) % range.stepWidth != 0) return false;
  if (range.stepHeight > 1 && (height - range.minHeight) % range.stepHeight != 0) return false;
  return true;
}

int64_t RateAt(const PixelFormat& format, uint32_t width, uint32_t height) {
  int64_t best = -1;
  for (const SizeRange& range : format.sizes) {
    // Starting at -1 lets a covering range of unknown rate (0) count as offered, while a known
    // rate in another range still replaces it.
    if (Covers(range, width, height) && static_cast<int64_t>(range.maxFps) > best) {
      best = range.maxFps;
    }
  }
  return best;
}

uint32_t ChooseFormat(const std::vector<PixelFormat>& formats, uint32_t width, uint32_t height,
                      uint32_t fps) {
  int64_t yuyv = -1;
  int64_t mjpeg = -1;
  for (const PixelFormat& format : formats) {
    if (format.fourcc == kFourCcYuyv) {
      const int64_t rate = RateAt(format, width, height);
      if (rate > yuyv) yuyv = rate;
    } else if (format.fourcc == kFourCcMjpeg) {
      const int64_t rate = RateAt(format, width, height);
      if (rate > mjpeg) mjpeg = rate;
    }
  }
  // A rate of 0 is unknown: trust that the device keeps up.
  const auto reaches = [fps](int64_t rate) { return rate == 0 || rate >= fps; };
  if (yuyv >= 0 && reaches(yuyv)) return kFourCcYuyv;
  // For 30 fps, YUYV at 10 and MJPEG at 30 gives MJPEG. If both stop at 10, MJPEG is not faster
  // and YUYV wins below, saving the decoding.
  if (mjpeg >= 0 && (reaches(mjpeg) || yuyv < 0 || mjpeg > yuyv)) return kFourCcMjpeg;
  if (yuyv >= 0) return kFourCcYuyv;
  return 0;
}

namespace {

// A JPEG's planes are full range (JFIF); every other source, and the stream's colour
// description, is limited range, so the decoded planes are narrowed to it.
void NarrowToLimitedRange(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height) {
  // Built on the first call and only read afterwards; initialisation of a local static is
  // thread-safe.
  static const auto kTables = [] {
    std::array<std::array<uint8_t, 256>, 2> tables{};
    for (int i = 0; i < 256; ++i) {
      // Adding 127 before the division rounds to nearest: 0 becomes 16 and 255 becomes 235.
      tables[0][i] = static_cast<uint8_t>(16 + (i * 219 + 127) / 255);
      // Integer division truncates toward zero, so the rounding term takes the sign of the offset.
      // 0 becomes 16, 128 stays 128 and 255 becomes 240.
      tables[1][i] = static_cast<uint8_t>(128 + ((i - 128) * 224 + (i < 128 ? -127 : 127)) / 255);
    }
    return tables;
  }();
  const size_t luma = static_cast<size_t>(width) * height;
  const size_t chroma = static_cast<size_t>(width / 2) * (height / 2);
  for (size_t i = 0; i < luma; ++i) y[i] = kTables[0][y[i]];
  for (size_t i = 0; i < chroma; ++i) {
    u[i] = kTables[1][u[i]];
    v[i] = kTables[1][v[i]];
  }
}

// Cameras send 4:2:2 JPEG mostly; the planes are decoded as the picture has them and then
// subsampled. Any warning of the decoder (a cut-off picture) refuses the picture.
bool DecodeMjpeg(const uint8_t* src, size_t size, int width, int height, uint8_t* dst_y,
                 uint8_t* dst_u, uint8_t* dst_v) {
  const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
  if (!decoder) return false;
  int jpeg_width = 0;
  int jpeg_height = 0;
  int subsampling = 0;
  int colorspace = 0;
  unsigned char* jpeg = const_cast<unsigned char*>(src);
  const auto jpeg_size = static_cast<unsigned long>(size);
  if (tjDecompressHeader3(decoder.get(), jpeg, jpeg_size, &jpeg_width, &jpeg_height, &subsampling,
                          &colorspace) != 0) {
    return false;
  }
  // Checked before any decoding, because the destination planes are sized for width x height and a
  // larger picture would overrun them.
  if (jpeg_width != width || jpeg_height != height) return false;
  const int cw = width / 2;
  const int ch = height / 2;
  if (subsampling == TJSAMP_420) {
    unsigned char* planes[3] = {dst_y, dst_u, dst_v};
    int strides[3] = {width, cw, cw};
    return tjDecompressToYUVPlanes(decoder.get(), jpeg, jpeg_size, planes, width, strides, height,
                                   TJFLAG_STOPONWARNING) == 0;
  }
  if (subsampling == TJSAMP_GRAY) {
    unsigned char* planes[3] = {dst_y, nullptr, nullptr};
    int strides[3] = {width, 0, 0};
    if (tjDecompressToYUVPlanes(decoder.get(), jpeg, jpeg_size, planes, width, strides, height,
                                TJFLAG_STOPONWARNING) != 0) {
      return false;
    }
    // One fill covers both chroma planes, so dst_v must follow dst_u directly, as ConvertToI420
    // lays them out. 128 is neutral chroma and the narrowing leaves it unchanged.
    std::memset(dst_u, 128, static_cast<size_t>(cw) * ch * 2);
    return true;
  }
  if (subsampling != TJSAMP_422 && subsampling != TJSAMP_444) return false;
  // For 640x480, 4:2:2 chroma planes are 320x480 and 4:4:4 ones 640x480. Both are too large for
  // the 320x240 destination, so they go through a temporary buffer.
  const int pw = tjPlaneWidth(1, width, subsampling);
  const int ph = tjPlaneHeight(1, height, subsampling);
  std::vector<uint8_t> chroma(static_cast<size_t>(pw) * ph * 2);
  unsigned char* planes[3] = {dst_y, chroma.data(), chroma.data() + static_cast<size_t>(pw) * ph};
  int strides[3] = {width, pw, pw};
  if (tjDecompressToYUVPlanes(decoder.get(), jpeg, jpeg_size, planes, width, strides, height,
                              TJFLAG_STOPONWARNING) != 0) {
    return false;
  }
  // Only the chroma planes change; the luma plane is already in place.
  libyuv::ScalePlane(planes[1], pw, pw, ph, dst_u, cw, cw, ch, libyuv::kFilterBox);
  libyuv::ScalePlane(planes[2], pw, pw, ph, dst_v, cw, cw, ch, libyuv::kFilterBox);
  return true;
}

bool MjpegToI420(const uint8_t* src, size_t size, int width, int height, uint8_t* dst_y,
                 uint8_t* dst_u, uint8_t* dst_v) {
  if (!DecodeMjpeg(src, size, width, height, dst_y, dst_u, dst_v)) return false;
  NarrowToLimitedRange(dst_y, dst_u, dst_v, width, height);
  return true;
}

}  // namespace

bool ConvertToI420(uint32_t fourcc, const uint8_t* src, size_t size, uint32_t stride, int width,
                   int height, uint8_t* dst) {
  // Odd sizes are refused because the chroma planes are exactly half the width and height; the OR
  // has its lowest bit set when either is odd.
  if (!src || !dst || width <= 0 || height <= 0 || (width | height) & 1) return false;
  uint8_t* dst_y = dst;
  // At 640x480 the U plane starts at byte 307200 and V at 384000, 460800 bytes in all.
  uint8_t* dst_u = dst_y + static_cast<size_t>(width) * height;
  uint8_t* dst_v = dst_u + static_cast<size_t>(width / 2) * (height / 2);
  if (fourcc == kFourCcYuyv) {
    if (stride < static_cast<uint32_t>(width) * 2) return false;
    // The last row need not carry padding: 640x480 with a stride of 1344 needs 1344 * 479 + 1280 =
    // 645056 bytes.
    const size_t needed = static_cast<size_t>(stride) * (height - 1) + static_cast<size_t>(width) * 2;
    if (size < needed) return false;
    return libyuv::YUY2ToI420(src, static_cast<int>(stride), dst_y, width, dst_u, width / 2, dst_v,
                              width / 2, width, height) == 0;
  }
  if (fourcc == kFourCcMjpeg) return MjpegToI420(src, size, width, height, dst_y, dst_u, dst_v);
  return false;
}

}  // namespace voxa::camera_capture::internal
