/*
 * Draws synthetic pictures with a known number, distorts them and checks that ReadFrameBarcode
 * returns that number, or refuses when no valid code is there. The reader gets only the luma
 * plane, so chroma plays no part.
 */
#include "voxa_camera_capture/frame_barcode.h"

#include <gtest/gtest.h>
#include <libyuv/scale.h>

#include <random>
#include <vector>

#include "synthetic.h"

namespace voxa::camera_capture {
namespace {

std::vector<uint8_t> Picture(int w, int h, uint32_t number) {
  std::vector<uint8_t> i420(static_cast<size_t>(w) * h * 3 / 2);
  internal::DrawSyntheticPicture(i420.data(), w, h, number);
  return i420;
}

// Box filtering averages source pixels when shrinking, which softens the cell edges the reader has
// to cope with.
std::vector<uint8_t> ScaledLuma(const std::vector<uint8_t>& luma, int w, int h, int tw, int th) {
  std::vector<uint8_t> out(static_cast<size_t>(tw) * th);
  libyuv::ScalePlane(luma.data(), w, w, h, out.data(), tw, tw, th, libyuv::kFilterBox);
  return out;
}

// The reader must find the number after the picture was scaled, blurred by lossy coding or turned
// upside down, as later stages do.
TEST(FrameBarcodeTest, ReadsTheNumberBackThroughScalingNoiseAndFlipping) {
  struct Case {
    const char* name;
    int w, h, tw, th;
    bool flip;
    int noise;
  };
  const std::vector<Case> cases = {
      {"as drawn", 1920, 1080, 1920, 1080, false, 0},
      {"scaled to 320x240", 1920, 1080, 320, 240, false, 0},
      {"scaled up from 320x240", 320, 240, 1280, 720, false, 0},
      {"noisy 720p", 1280, 720, 1280, 720, false, 40},
      {"bottom-up 800x480", 1280, 720, 800, 480, true, 10},
  };
  // Covers no bits set, the lowest bit alone, all but the top bit, and a value with the top bit
  // set, so a signed or shortened number would be caught.
  for (uint32_t number : {0u, 1u, 0x7FFFFFFFu, 0xDEADBEEFu, 12345u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(number));
      std::vector<uint8_t> luma = Picture(c.w, c.h, number);
      // Cuts off the chroma planes, which follow the luma in I420.
      luma.resize(static_cast<size_t>(c.w) * c.h);
      luma = ScaledLuma(luma, c.w, c.h, c.tw, c.th);
      // Seeded with the number, so a failing case gives the same noise on every run.
      std::mt19937 random(number);
      for (uint8_t& p : luma) {
        // With noise 40 the remainder is 0 to 80, a shift of -40 to 40. Clamping keeps a dark
        // pixel from wrapping round to white.
        if (c.noise) p = static_cast<uint8_t>(std::clamp<int>(p + int(random() % (2 * c.noise + 1)) - c.noise, 0, 255));
      }
      if (c.flip) {
        // Swaps row y with its mirror: of 480 rows, 0 with 479 up to 239 with 240.
        for (int y = 0; y < c.th / 2; ++y) {
          std::swap_ranges(luma.begin() + y * c.tw, luma.begin() + (y + 1) * c.tw,
                           luma.begin() + (c.th - 1 - y) * c.tw);
        }
      }
      uint32_t read = 0;
      ASSERT_TRUE(ReadFrameBarcode(luma.data(), c.tw, c.tw, c.th, &read));
      EXPECT_EQ(read, number);
    }
  }
}

TEST(FrameBarcodeTest, RefusesPicturesWithoutACode) {
  std::vector<uint8_t> grey(640 * 480, 128);
  std::vector<uint8_t> damaged = Picture(640, 480, 77);
  // One bit cell turned over: the check byte no longer matches.
  for (int y = 0; y < 48; ++y) {
    // At width 640 this inverts columns 145 to 159 of the top 48 rows.
    for (int x = 640 * 10 / 44; x < 640 * 11 / 44; ++x) damaged[y * 640 + x] ^= 0xFF;
  }
  uint32_t read = 0;
  EXPECT_FALSE(ReadFrameBarcode(grey.data(), 640, 640, 480, &read));
  EXPECT_FALSE(ReadFrameBarcode(damaged.data(), 640, 640, 480, &read));
  EXPECT_FALSE(ReadFrameBarcode(damaged.data(), 640, 40, 480, &read));  // too narrow to hold one
}

}  // namespace
}  // namespace voxa::camera_capture
