/*
 * Checks the fitting of a screen into a picture of the asked size, first as rectangle arithmetic
 * alone, then by converting white pixels with the computed fit and reading the luma back.
 */
#include "fit.h"

#include <gtest/gtest.h>

#include <vector>

namespace voxa::screen_capture {
namespace {

TEST(DesktopPictureFitTest, KeepsTheScreenShapeInsideTheAskedSize) {
  struct Case {
    const char* name;
    int sw, sh, w, h;
    PictureFit expected;  // sourceWidth and sourceHeight are filled from the case
  };
  // The inner rectangle is centred and its offsets are rounded down to even: 1280x1024 at height
  // 1080 is 1350 wide, and (1920 - 1350) / 2 = 285 becomes 284. An asked size of 0x0 takes the
  // screen's own, cut to even.
  const std::vector<Case> cases = {
      {"same size", 1920, 1080, 1920, 1080, {0, 0, 1920, 1080, 0, 0, 1920, 1080}},
      {"16:9 shrunk", 3840, 2160, 1920, 1080, {0, 0, 1920, 1080, 0, 0, 1920, 1080}},
      {"5:4 pillarboxed", 1280, 1024, 1920, 1080, {0, 0, 1920, 1080, 284, 0, 1350, 1080}},
      {"16:10 letterboxed", 1920, 1200, 1920, 1080, {0, 0, 1920, 1080, 96, 0, 1728, 1080}},
      {"wide screen letterboxed", 2560, 1080, 1920, 1080, {0, 0, 1920, 1080, 0, 134, 1920, 810}},
      {"odd screen, own size", 1365, 767, 0, 0, {0, 0, 1364, 766, 0, 0, 1364, 766}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PictureFit fit = FitPicture(c.sw, c.sh, c.w, c.h);
    EXPECT_EQ(fit.width, c.expected.width);
    EXPECT_EQ(fit.height, c.expected.height);
    EXPECT_EQ(fit.x, c.expected.x);
    EXPECT_EQ(fit.y, c.expected.y);
    EXPECT_EQ(fit.innerWidth, c.expected.innerWidth);
    EXPECT_EQ(fit.innerHeight, c.expected.innerHeight);
    EXPECT_LE(fit.x + fit.innerWidth, fit.width);
    EXPECT_LE(fit.y + fit.innerHeight, fit.height);
  }
}

// A 5:4 white screen in a 16:9 picture: white in the middle, black borders, nothing written past
// the picture (the guard bytes after it stay).
TEST(DesktopPictureFitTest, ConvertsIntoTheInnerRectangleOnly) {
  // Both screens are 5:4 and land on the same 450x360 rectangle at x 94, so the same probes serve
  // both scales.
  for (const auto& [sw, sh] : std::vector<std::pair<int, int>>{{640, 512}, {2560, 2048}}) {
    SCOPED_TRACE(sw);
    const PictureFit fit = FitPicture(sw, sh, 640, 360);
    std::vector<uint8_t> argb(static_cast<size_t>(sw) * sh * 4, 0xFF);
    std::vector<uint8_t> picture(fit.PictureBytes() + 64, 0xAB);
    std::vector<uint8_t> scratch;
    // Must come before the conversion, which leaves the borders alone: they would otherwise keep
    // the 0xAB fill.
    FillBlack(fit, picture.data());
    ASSERT_TRUE(ToI420(fit, argb.data(), sw * 4, picture.data(), &scratch));
    const auto luma = [&](int x, int y) { return picture[static_cast<size_t>(y) * 640 + x]; };
    // In studio range luma white is 235 and black 16; the tolerance allows for rounding in the
    // conversion.
    EXPECT_NEAR(luma(320, 180), 235, 2);
    EXPECT_EQ(luma(10, 180), 16);
    EXPECT_EQ(luma(629, 180), 16);
    EXPECT_NEAR(luma(fit.x + 2, 2), 235, 2);
    for (size_t i = fit.PictureBytes(); i < picture.size(); ++i) ASSERT_EQ(picture[i], 0xAB);
  }
}

}  // namespace
}  // namespace voxa::screen_capture
