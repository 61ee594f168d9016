/*
 * Checks which pixel format is chosen for a wanted size and rate, and how camera pictures turn
 * into I420. The choice is tested on hand-written format tables. For the conversion, the ffmpeg
 * command records both the camera's picture and the I420 expected from it, so ffmpeg must be on
 * the path. The two are compared by mean difference or at single samples, not byte for byte. Each
 * conversion test keeps its files in a temporary directory of its own.
 */
#include "v4l2_formats.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace voxa::camera_capture::internal {
namespace {

// The fields are smallest, largest and step, first of the width and then of the height, then the
// rate. One fixed size is thus a range whose two ends are equal.
SizeRange Discrete(uint32_t w, uint32_t h, uint32_t fps) { return {w, w, 1, h, h, 1, fps}; }

TEST(V4l2FormatChoiceTest, PrefersYuyvAtFullRateThenMjpeg) {
  const PixelFormat yuyv{kFourCcYuyv, {Discrete(640, 480, 30), Discrete(1280, 720, 10),
                                       Discrete(1920, 1080, 5)}};
  const PixelFormat mjpeg{kFourCcMjpeg, {Discrete(1280, 720, 30), Discrete(1920, 1080, 30)}};
  // Widths go from 160 in steps of 16 and heights from 120 in steps of 8. 800x600 is 40 and 60
  // whole steps up and is a hit, while 801 falls between two steps. The rate of 0 does not keep
  // the format from being chosen.
  const PixelFormat stepwise{kFourCcYuyv, {{160, 1920, 16, 120, 1080, 8, 0}}};
  const PixelFormat other{FourCc('H', '2', '6', '4'), {Discrete(1920, 1080, 30)}};
  struct Case {
    const char* name;
    std::vector<PixelFormat> formats;
    // An expected value of 0 means that no format fits.
    uint32_t w, h, fps, expected;
  };
  const std::vector<Case> cases = {
      {"YUYV reaches the rate", {yuyv, mjpeg}, 640, 480, 15, kFourCcYuyv},
      {"YUYV too slow, MJPEG at full rate", {yuyv, mjpeg}, 1920, 1080, 15, kFourCcMjpeg},
      {"YUYV too slow and no MJPEG: YUYV anyway", {yuyv}, 1280, 720, 15, kFourCcYuyv},
      {"only MJPEG", {mjpeg}, 1280, 720, 15, kFourCcMjpeg},
      {"size not offered", {yuyv, mjpeg}, 800, 600, 15, 0},
      {"stepwise range hit", {stepwise}, 800, 600, 15, kFourCcYuyv},
      {"stepwise range off the step", {stepwise}, 801, 600, 15, 0},
      {"only formats we cannot convert", {other}, 1920, 1080, 15, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseFormat(c.formats, c.w, c.h, c.fps), c.expected);
  }
}

std::string TempDir() {
  char pattern[] = "/tmp/voxa_camera_XXXXXX";
  // mkdtemp writes the name it made over the X's, so the pattern must be a writable array. A
  // failure gives null, which becomes an empty string for the callers to assert on.
  const char* dir = mkdtemp(pattern);
  return dir ? dir : "";
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream-buffer iterator takes the raw bytes without skipping white space. A file that
  // cannot be opened gives an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ffmpeg records the test picture as a camera would send it, and as the I420 it should become.
bool Ffmpeg(const std::string& input_args, const std::string& output_args, const std::string& out) {
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + input_args +
                              " -frames:v 1 " + output_args + " '" + out + "'";
  return std::system(command.c_str()) == 0;
}

// The loop runs over the length of a, so b must be at least as long, and a must not be empty or
// the division is by zero.
double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

TEST(V4l2ConversionTest, RecordedYuyvAndMjpegPicturesBecomeTheirI420) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  const std::string source = "-f lavfi -i testsrc2=size=320x240:rate=1";
  ASSERT_TRUE(Ffmpeg(source, "-pix_fmt yuyv422 -f rawvideo", dir + "/frame.yuyv"));
  ASSERT_TRUE(Ffmpeg(source, "-pix_fmt yuv420p -f rawvideo", dir + "/frame.i420"));
  // The two JPEGs differ in chroma sampling, 4:2:2 here and 4:2:0 next, so that both layouts go
  // through the decoder.
  ASSERT_TRUE(Ffmpeg(source, "-pix_fmt yuvj422p -c:v mjpeg -q:v 2 -f mjpeg", dir + "/frame.jpg"));
  ASSERT_TRUE(Ffmpeg(source, "-pix_fmt yuvj420p -c:v mjpeg -q:v 2 -f mjpeg", dir + "/frame420.jpg"));
  // A JPEG carries full-range values; the decoded picture is limited range, as every other
  // picture the encoder gets (ffmpeg narrows them the same way).
  ASSERT_TRUE(Ffmpeg("-i '" + dir + "/frame.jpg'", "-pix_fmt yuv420p -f rawvideo",
                     dir + "/jpeg.i420"));
  ASSERT_TRUE(Ffmpeg("-i '" + dir + "/frame420.jpg'", "-pix_fmt yuv420p -f rawvideo",
                     dir + "/jpeg420.i420"));
  const std::vector<uint8_t> yuyv = ReadFile(dir + "/frame.yuyv");
  const std::vector<uint8_t> i420 = ReadFile(dir + "/frame.i420");
  const std::vector<uint8_t> jpeg = ReadFile(dir + "/frame.jpg");
  ASSERT_EQ(yuyv.size(), 320u * 240 * 2);
  ASSERT_EQ(i420.size(), 320u * 240 * 3 / 2);

  std::vector<uint8_t> out(i420.size());
  // YUYV has two bytes per pixel, so a row of 320 pixels has a stride of 640 bytes. The MJPEG
  // calls below pass 0, as compressed data has no rows.
  ASSERT_TRUE(ConvertToI420(kFourCcYuyv, yuyv.data(), yuyv.size(), 640, 320, 240, out.data()));
  EXPECT_LT(MeanDifference(out, i420), 1.0);
  for (const char* kind : {"", "420"}) {
    SCOPED_TRACE(std::string("MJPEG ") + (*kind ? kind : "422"));
    const std::vector<uint8_t> picture = ReadFile(dir + "/frame" + kind + ".jpg");
    const std::vector<uint8_t> expected = ReadFile(dir + "/jpeg" + kind + ".i420");
    ASSERT_EQ(expected.size(), i420.size());
    ASSERT_TRUE(ConvertToI420(kFourCcMjpeg, picture.data(), picture.size(), 0, 320, 240, out.data()));
    EXPECT_LT(MeanDifference(out, expected), 2.0);
  }
  // The pictures needed below are already in memory, so the files can go.
  std::system(("rm -rf '" + dir + "'").c_str());

  // Damaged or mismatched pictures are refused, never read past their end.
  EXPECT_FALSE(ConvertToI420(kFourCcYuyv, yuyv.data(), yuyv.size() - 1, 640, 320, 240, out.data()));
  EXPECT_FALSE(ConvertToI420(kFourCcMjpeg, jpeg.data(), jpeg.size() / 2, 0, 320, 240, out.data()));
  // The JPEG is 320x240. Going ahead at 640x480 would need 460800 bytes of output, and out has
  // 115200.
  EXPECT_FALSE(ConvertToI420(kFourCcMjpeg, jpeg.data(), jpeg.size(), 0, 640, 480, out.data()));
  EXPECT_FALSE(ConvertToI420(kFourCcMjpeg, yuyv.data(), 64, 0, 320, 240, out.data()));
  // I420 halves the width for chroma, which an odd 321 does not allow, and a row of 642 bytes
  // would not fit the stride of 640 either.
  EXPECT_FALSE(ConvertToI420(kFourCcYuyv, yuyv.data(), yuyv.size(), 640, 321, 240, out.data()));
}

// Black, white and a full colour keep their levels: a JPEG's 0 and 255 become 16 and 235.
TEST(V4l2ConversionTest, MjpegColoursBecomeTheirLimitedRangeLevels) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  struct Case {
    const char* colour;
    int y, u, v;  // BT.601, limited range
  } cases[] = {{"black", 16, 128, 128}, {"white", 235, 128, 128}, {"0xFF0000", 81, 90, 240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colour);
    const std::string jpeg = dir + "/flat.jpg";
    ASSERT_TRUE(Ffmpeg(std::string("-f lavfi -i color=c=") + c.colour + ":size=64x64",
                       "-pix_fmt yuvj422p -c:v mjpeg -q:v 1 -f mjpeg", jpeg));
    const std::vector<uint8_t> picture = ReadFile(jpeg);
    std::vector<uint8_t> out(64 * 64 * 3 / 2);
    ASSERT_TRUE(ConvertToI420(kFourCcMjpeg, picture.data(), picture.size(), 0, 64, 64, out.data()));
    // A sample in the middle of the flat picture: row 32, column 32 of the luma plane, and row 16,
    // column 16 of the 32x32 chroma planes.
    const size_t centre = 32 * 64 + 32;
    const size_t chroma = 16 * 32 + 16;
    EXPECT_NEAR(out[centre], c.y, 1);
    // The U plane follows the 4096 luma bytes and the V plane follows the 1024 bytes of U, so the
    // samples are at 4624 and 5648.
    EXPECT_NEAR(out[64 * 64 + chroma], c.u, 1);
    EXPECT_NEAR(out[64 * 64 + 32 * 32 + chroma], c.v, 1);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace voxa::camera_capture::internal
