#include "voxa_video_encoder/h264_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "voxa_video_encoder/test_control.h"

namespace voxa::video_encoder {
namespace {

namespace fs = std::filesystem;

// A moving gradient with grain, so the rate control has detail to spend its bits on.
std::vector<unsigned char> Picture(int width, int height, int index) {
  std::vector<unsigned char> yuv(static_cast<size_t>(width) * height * 3 / 2);
  uint32_t seed = 12345u + static_cast<uint32_t>(index) * 7919u;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      yuv[static_cast<size_t>(y) * width + x] =
          static_cast<unsigned char>((x + y + 4 * index) % 200 + (seed >> 28));
    }
  for (size_t i = static_cast<size_t>(width) * height; i < yuv.size(); ++i)
    yuv[i] = static_cast<unsigned char>(128 + (i + index) % 16);
  return yuv;
}

constexpr int kFiller = 12;

int NalType(const NalData& unit) {
  const int start = unit.data[2] == 1 ? 3 : 4;
  return unit.data[start] & 0x1f;
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The controls from the environment when it is given, else set directly.
void UseControl(const char* environment, const TestControl& control) {
  ClearTestControl();
  if (environment)
    setenv("VOXA_VIDEO_ENCODER_TEST", environment, 1);
  else
    SetTestControl(control);
}

class H264EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearTestControl();
    dir_ = fs::temp_directory_path() / ("voxa_video_encoder_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ClearTestControl();
    fs::remove_all(dir_);
  }

  fs::path dir_;
};

TEST_F(H264EncoderTest, StreamDecodesAtItsSizeWithEvenlySlicedPicturesAndRegularKeyFrames) {
  struct Case {
    uint16_t width, height, fps;
  } cases[] = {{320, 240, 25}, {1280, 720, 25}, {642, 362, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->Init({c.width, c.height, c.fps, 1000, 0}));
    const int pictures = 5 * c.fps + 3;  // five seconds and a bit
    const fs::path file = dir_ / "out.h264";
    std::ofstream out(file, std::ios::binary);
    int since_key = 0;
    int keys = 0;
    std::set<size_t> slices;
    for (int i = 0; i < pictures; ++i) {
      std::vector<unsigned char> yuv = Picture(c.width, c.height, i);
      NalData* units = reinterpret_cast<NalData*>(1);
      unsigned int count = 99;
      ASSERT_TRUE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()), 0, units, count));
      ASSERT_GE(count, 1u) << "picture " << i << " came out late";
      std::vector<int> types;
      for (unsigned int u = 0; u < count; ++u) {
        ASSERT_GE(units[u].size, 5u);
        ASSERT_EQ(units[u].data[0], 0);
        ASSERT_EQ(units[u].data[1], 0);
        ASSERT_TRUE(units[u].data[2] == 1 || (units[u].data[2] == 0 && units[u].data[3] == 1));
        EXPECT_EQ(units[u].flags, u + 1 == count ? kNalPictureEnd : 0u) << "picture " << i;
        out.write(reinterpret_cast<const char*>(units[u].data), units[u].size);
        if (NalType(units[u]) != kFiller) types.push_back(NalType(units[u]));
      }
      // The picture's slices, in a row, then only filler.
      slices.insert(static_cast<size_t>(std::count_if(types.begin(), types.end(),
                                                      [](int t) { return t == 1 || t == 5; })));
      types.erase(std::unique(types.begin(), types.end()), types.end());
      if (types.back() == 5) {
        EXPECT_EQ(types, (std::vector<int>{7, 8, 5})) << "picture " << i;
        ++keys;
        since_key = 0;
      } else {
        EXPECT_EQ(types, (std::vector<int>{1})) << "picture " << i;
        ASSERT_LT(++since_key, 2 * c.fps) << "no key frame for two seconds";
      }
      if (i == 0) {
        EXPECT_EQ(types.back(), 5);
      }
    }
    out.close();
    EXPECT_GE(keys, 3);
    EXPECT_EQ(slices.size(), 1u) << "pictures cut into different numbers of slices";
    const std::string probe =
        RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
            "stream=width,height,nb_read_frames -of csv=p=0 " + file.string() + " 2>&1");
    EXPECT_EQ(probe, std::to_string(c.width) + "," + std::to_string(c.height) + "," +
                         std::to_string(pictures) + "\n");
    EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + file.string() + " -f null - 2>&1"), "");
  }
}

TEST_F(H264EncoderTest, ARequestedKeyFrameIsTheNextPictureAndOnlyThatOne) {
  auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(encoder->Init({320, 240, 25, 1000, 0}));
  // Pictures 7 and 20 are asked for (20 twice); the scheduled key frames are 50 apart.
  std::vector<int> keys;
  for (int i = 0; i < 30; ++i) {
    if (i == 7) encoder->RequestKeyFrame();
    if (i == 20) {
      encoder->RequestKeyFrame();
      encoder->RequestKeyFrame();
    }
    std::vector<unsigned char> yuv = Picture(320, 240, i);
    NalData* units = nullptr;
    unsigned int count = 0;
    ASSERT_TRUE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()), 0, units, count));
    ASSERT_GE(count, 1u);
    if (std::any_of(units, units + count, [](const NalData& unit) { return NalType(unit) == 5; })) {
      ASSERT_GE(count, 3u) << "picture " << i;
      EXPECT_EQ(NalType(units[0]), 7);
      EXPECT_EQ(NalType(units[1]), 8);
      keys.push_back(i);
    }
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 7, 20}));
}

TEST_F(H264EncoderTest, HoldsTheRequestedBitRate) {
  constexpr uint16_t kFps = 25;
  constexpr int kPictures = 6 * kFps;
  for (uint16_t kbps : {600, 1500}) {
    SCOPED_TRACE(kbps);
    auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
    ASSERT_TRUE(encoder->Init({640, 360, kFps, kbps, 0}));
    double bytes = 0;
    for (int i = 0; i < kPictures; ++i) {
      std::vector<unsigned char> yuv = Picture(640, 360, i);
      NalData* units = nullptr;
      unsigned int count = 0;
      ASSERT_TRUE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()), 0, units, count));
      for (unsigned int u = 0; u < count; ++u) bytes += units[u].size;
    }
    const double measured_kbps = bytes * 8 / 1000 / (static_cast<double>(kPictures) / kFps);
    EXPECT_NEAR(measured_kbps, kbps, kbps * 0.15);
  }
}

// The rate the pictures come at is read over half a second at least: one picture late among the
// first few of an encoder (a loaded machine at a live's start or a switch) leaves its bit rate.
TEST_F(H264EncoderTest, ALatePictureAmongTheFirstLeavesTheBitRate) {
  constexpr uint16_t kKbps = 2000;
  constexpr int kPictures = 45;
  const auto bytes = [&](int late_ms) {
    auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
    EXPECT_TRUE(encoder->Init({640, 360, 25, kKbps, 0}));
    double total = 0;
    for (int i = 0; i < kPictures; ++i) {
      std::vector<unsigned char> yuv = Picture(640, 360, i);
      NalData* units = nullptr;
      unsigned int count = 0;
      const uint32_t at = static_cast<uint32_t>(i * 40 + (i == 2 ? late_ms : 0));
      EXPECT_TRUE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()), at, units, count));
      for (unsigned int u = 0; u < count; ++u) total += units[u].size;
    }
    return total;
  };
  const double on_time = bytes(0);
  EXPECT_NEAR(bytes(40), on_time, on_time * 0.05);
}

// Pictures stamped in milliseconds at rates other than the encoder's fps: key pictures come two
// seconds apart in time (at most one picture more) and the bit rate is the asked one per second
// of pictures.
TEST_F(H264EncoderTest, KeyIntervalAndBitRateFollowThePicturesStamps) {
  struct Case {
    const char* name;
    double fps;          // the rate the pictures come at
    uint32_t first_ms;   // the first stamp
  } cases[] = {
      {"still picture", 5, 1000},
      {"slow camera", 15, 4294960000u},  // across the 32-bit clock's wrap
      {"at the set rate", 25, 0},
      {"faster", 30, 500},
  };
  constexpr uint16_t kKbps = 1000;
  constexpr int kSeconds = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
    ASSERT_TRUE(encoder->Init({640, 360, 25, kKbps, 0}));
    const int pictures = static_cast<int>(c.fps * kSeconds);
    double bytes = 0;
    int64_t last_key = -1;
    int64_t widest = 0;
    for (int i = 0; i < pictures; ++i) {
      const int64_t at = static_cast<int64_t>(i * 1000 / c.fps);
      std::vector<unsigned char> yuv = Picture(640, 360, i);
      NalData* units = nullptr;
      unsigned int count = 0;
      ASSERT_TRUE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()),
                                  static_cast<uint32_t>(c.first_ms + at), units, count));
      for (unsigned int u = 0; u < count; ++u) {
        bytes += units[u].size;
        if (NalType(units[u]) != 5) continue;
        if (last_key >= 0) widest = std::max(widest, at - last_key);
        last_key = at;
      }
    }
    EXPECT_LE(widest, 2000 + 1000 / c.fps);
    EXPECT_GE(widest, 2000);
    EXPECT_NEAR(bytes * 8 / 1000 / kSeconds, kKbps, kKbps * 0.15);
  }
}

// Key pictures on a grid of two seconds of picture time: each is the first picture stamped at or
// past 2000 ms after the last one, whatever the stamps' jitter or the pictures' rate, and a
// requested key picture begins a new grid. A segmenter that cuts at the first key picture at or
// past two seconds then cuts at every one.
TEST_F(H264EncoderTest, KeyPicturesFallOnATwoSecondGridOfPictureTime) {
  struct Case {
    const char* name;
    double period_ms;    // the mean step between stamps
    int jitter_ms;       // each stamp off its place by up to this, either way
    int request_at;      // a picture whose key picture is asked for (-1: none)
  } cases[] = {
      {"25 fps, jittered", 40, 3, -1},
      {"a little faster than the set rate", 39.2, 2, -1},
      {"15 fps camera, jittered", 1000.0 / 15, 4, -1},
      {"still picture at 5 a second", 200, 5, -1},
      {"requested key picture", 40, 3, 70},
  };
  constexpr int kSeconds = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
    ASSERT_TRUE(encoder->Init({160, 96, 25, 300, 0}));
    uint32_t seed = 99;
    const int pictures = static_cast<int>(kSeconds * 1000 / c.period_ms);
    int64_t last_key = -1, previous = -1;
    std::vector<int64_t> gaps;
    for (int i = 0; i < pictures; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const int offset = static_cast<int>(seed >> 16) % (2 * c.jitter_ms + 1) - c.jitter_ms;
      const int64_t at = std::max<int64_t>(previous + 1, std::llround(i * c.period_ms) + offset);
      if (i == c.request_at) encoder->RequestKeyFrame();
      std::vector<unsigned char> yuv = Picture(160, 96, i);
      NalData* units = nullptr;
      unsigned int count = 0;
      ASSERT_TRUE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()),
                                  static_cast<uint32_t>(5000 + at), units, count));
      ASSERT_GE(count, 1u);
      // Filler may follow the picture's slice.
      const bool key = std::any_of(units, units + count,
                                   [](const NalData& unit) { return NalType(unit) == 5; });
      if (i == 0 || i == c.request_at) {
        EXPECT_TRUE(key) << "picture " << i;
      } else if (key) {
        gaps.push_back(at - last_key);
        // The picture before was still inside the two seconds: this is the first one past them.
        EXPECT_GE(at - last_key, 2000) << "key picture " << i << " came early";
        EXPECT_LT(previous - last_key, 2000) << "key picture " << i << " came late";
      } else {
        EXPECT_LT(at - last_key, 2000) << "picture " << i << " is past the grid's time";
      }
      if (key) last_key = at;
      previous = at;
    }
    std::string shown;
    for (int64_t gap : gaps) shown += std::to_string(gap) + " ";
    std::printf("%s: key gaps %s(ms)\n", c.name, shown.c_str());
    EXPECT_GE(gaps.size(), static_cast<size_t>(kSeconds / 2 - 2));
  }
}

// A still picture costs fewer bits than the rate gives: filler units make up the rest, so the
// rate stays constant, and the stream still decodes.
TEST_F(H264EncoderTest, AStillPictureIsFilledUpToTheRate) {
  auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
  ASSERT_TRUE(encoder->Init({640, 360, 25, 800, 0}));
  const std::vector<unsigned char> still = Picture(640, 360, 0);
  const fs::path file = dir_ / "still.h264";
  std::ofstream out(file, std::ios::binary);
  double bytes = 0;
  constexpr int kPictures = 5 * 6;  // six seconds at five a second
  for (int i = 0; i < kPictures; ++i) {
    std::vector<unsigned char> yuv = still;
    NalData* units = nullptr;
    unsigned int count = 0;
    ASSERT_TRUE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()),
                                static_cast<uint32_t>(i * 200), units, count));
    for (unsigned int u = 0; u < count; ++u) {
      bytes += units[u].size;
      out.write(reinterpret_cast<const char*>(units[u].data), units[u].size);
    }
  }
  out.close();
  EXPECT_NEAR(bytes * 8 / 1000 / 6, 800, 800 * 0.15);
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + file.string() + " -f null - 2>&1"), "");
}

// Players guess BT.709 for HD pictures that say nothing; ours are BT.601 limited range at
// every size, and the stream must say so.
TEST_F(H264EncoderTest, StreamCarriesTheColourDescriptionOfItsPictures) {
  for (const auto& size : {std::pair<uint16_t, uint16_t>{1920, 1080}, {640, 480}}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
    ASSERT_TRUE(encoder->Init({size.first, size.second, 25, 1000, 0}));
    const fs::path file = dir_ / "colours.h264";
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 3; ++i) {
      std::vector<unsigned char> yuv = Picture(size.first, size.second, i);
      NalData* units = nullptr;
      unsigned int count = 0;
      ASSERT_TRUE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()), 0, units, count));
      for (unsigned int u = 0; u < count; ++u)
        out.write(reinterpret_cast<const char*>(units[u].data), units[u].size);
    }
    out.close();
    EXPECT_EQ(RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                         "stream=color_range,color_space,color_primaries,color_transfer "
                         "-of default=nw=1 " + file.string() + " 2>&1"),
              "color_range=tv\ncolor_space=smpte170m\ncolor_transfer=bt709\n"
              "color_primaries=bt709\n");
  }
}

TEST_F(H264EncoderTest, RefusesBadSettingsAndPicturesOfAnotherSize) {
  auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
  std::vector<unsigned char> yuv = Picture(320, 240, 0);
  NalData* units = nullptr;
  unsigned int count = 0;
  EXPECT_FALSE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()), 0, units, count))
      << "encoded before Init";

  const EncoderParams bad[] = {
      {321, 240, 25, 1000, 0}, {320, 241, 25, 1000, 0}, {0, 240, 25, 1000, 0},
      {320, 240, 0, 1000, 0},  {320, 240, 25, 0, 0},
  };
  for (const EncoderParams& p : bad) {
    SCOPED_TRACE(std::to_string(p.width) + "x" + std::to_string(p.height) + " " +
                 std::to_string(p.fps) + " fps " + std::to_string(p.bitrate) + " kbit/s");
    EXPECT_FALSE(encoder->Init(p));
  }

  ASSERT_TRUE(encoder->Init({320, 240, 25, 1000, 0}));
  const unsigned int sizes[] = {0, 320 * 240 * 3 / 2 - 1, 320 * 240 * 3 / 2 + 1, 320 * 240};
  for (unsigned int size : sizes) {
    SCOPED_TRACE(size);
    units = reinterpret_cast<NalData*>(1);
    count = 7;
    EXPECT_FALSE(encoder->Encode(yuv.data(), size, 0, units, count));
    EXPECT_EQ(units, nullptr);
    EXPECT_EQ(count, 0u);
  }
  EXPECT_FALSE(encoder->Encode(nullptr, static_cast<unsigned>(yuv.size()), 0, units, count));
  // Refusals leave the encoder working, and the first picture it takes is a key frame.
  ASSERT_TRUE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()), 0, units, count));
  ASSERT_GE(count, 3u);
  EXPECT_EQ(NalType(units[0]), 7);
  EXPECT_EQ(NalType(units[2]), 5);
}

TEST_F(H264EncoderTest, ReinitAtAnotherSizeStartsAFreshStream) {
  auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
  ASSERT_TRUE(encoder->Init({320, 240, 25, 800, 0}));
  NalData* units = nullptr;
  unsigned int count = 0;
  for (int i = 0; i < 3; ++i) {
    std::vector<unsigned char> yuv = Picture(320, 240, i);
    ASSERT_TRUE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()), 0, units, count));
  }
  ASSERT_TRUE(encoder->Init({640, 480, 25, 800, 0}));
  std::vector<unsigned char> old_size = Picture(320, 240, 3);
  EXPECT_FALSE(
      encoder->Encode(old_size.data(), static_cast<unsigned>(old_size.size()), 0, units, count));
  const fs::path file = dir_ / "second.h264";
  std::ofstream out(file, std::ios::binary);
  for (int i = 0; i < 10; ++i) {
    std::vector<unsigned char> yuv = Picture(640, 480, i);
    ASSERT_TRUE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()), 0, units, count));
    if (i == 0) {
      ASSERT_EQ(NalType(units[0]), 7);
    }
    for (unsigned int u = 0; u < count; ++u)
      out.write(reinterpret_cast<const char*>(units[u].data), units[u].size);
  }
  out.close();
  EXPECT_EQ(RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of "
                "csv=p=0 " + file.string() + " 2>&1"),
            "640,480\n");
}

// Per picture of a stream, in order, whether its slices skip deblocking (from ffmpeg's trace of
// the slice headers; -1 where the slices of one picture disagree).
std::vector<int> DeblockingSkipped(const fs::path& file) {
  std::istringstream trace(RunCommand("ffmpeg -hide_banner -v info -i " + file.string() +
                                      " -c copy -bsf:v trace_headers -f null - 2>&1"));
  std::vector<int> pictures;
  bool first_slice = false;
  for (std::string line; std::getline(trace, line);) {
    if (line.find("first_mb_in_slice") != std::string::npos)
      first_slice = line.substr(line.rfind('=') + 1) == " 0";
    if (line.find("disable_deblocking_filter_idc") == std::string::npos) continue;
    // 1: none; 0 or 2 (sliced threads: not across slice edges): deblocked.
    const int skipped = line.substr(line.rfind('=') + 1) == " 1";
    if (first_slice)
      pictures.push_back(skipped);
    else if (!pictures.empty() && pictures.back() != skipped)
      pictures.back() = -1;
  }
  return pictures;
}

// Light steps change the analysis within one stream, from the next picture on: no key picture
// and no parameter sets of their own, key pictures on their grid, the whole stream decodes; a
// step back brings back what the step left out (deblocking, which the slices tell). A step set
// before Init holds from the first picture.
TEST_F(H264EncoderTest, LightStepsChangeTheAnalysisWithinOneStream) {
  struct Case {
    const char* name;
    int before_init;
    std::map<int, int> at;  // picture: the step from it on
  } cases[] = {
      {"lighter step by step, then back", 0, {{10, 1}, {20, 2}, {30, 3}, {60, 2}, {70, 1}, {80, 0}}},
      {"the lightest at once and back", 0, {{15, 3}, {65, 0}}},
      {"the lightest before Init", 3, {{70, 0}}},
  };
  constexpr int kPictures = 110;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
    ASSERT_TRUE(encoder->SetLightStep(c.before_init));
    ASSERT_TRUE(encoder->Init({320, 240, 25, 800, 0}));
    EXPECT_FALSE(encoder->SetLightStep(-1));
    EXPECT_FALSE(encoder->SetLightStep(kLightSteps + 1));
    const fs::path file = dir_ / "steps.h264";
    std::ofstream out(file, std::ios::binary);
    std::vector<int> keys, expected_skips;
    std::set<std::string> sps, pps;
    int step = c.before_init;
    for (int i = 0; i < kPictures; ++i) {
      if (auto change = c.at.find(i); change != c.at.end()) {
        ASSERT_TRUE(encoder->SetLightStep(change->second));
        step = change->second;
      }
      expected_skips.push_back(step == 3);
      std::vector<unsigned char> yuv = Picture(320, 240, i);
      NalData* units = nullptr;
      unsigned int count = 0;
      ASSERT_TRUE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()), 1000 + 40 * i,
                                  units, count));
      for (unsigned int u = 0; u < count; ++u) {
        const std::string unit(reinterpret_cast<const char*>(units[u].data), units[u].size);
        if (NalType(units[u]) == 7) sps.insert(unit);
        if (NalType(units[u]) == 8) pps.insert(unit);
        if (NalType(units[u]) == 5 && (keys.empty() || keys.back() != i)) keys.push_back(i);
        out << unit;
      }
    }
    out.close();
    EXPECT_EQ(keys, (std::vector<int>{0, 50, 100}));
    EXPECT_EQ(sps.size(), 1u);
    EXPECT_EQ(pps.size(), 1u);
    EXPECT_EQ(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=nb_read_frames -of csv=p=0 " + file.string() + " 2>&1"),
              std::to_string(kPictures) + "\n");
    EXPECT_EQ(DeblockingSkipped(file), expected_skips);
  }
}

// Several slices per picture: each its own unit, only the picture's last one flagged as its end.
TEST_F(H264EncoderTest, SlicedPicturesFlagOnlyTheirLastUnit) {
  struct Case {
    const char* environment;
    TestControl control;
    size_t slices;
  } cases[] = {{nullptr, [] { TestControl c; c.slices = 4; return c; }(), 4},
               {"slices=3", {}, 3},
               {"slices=99", {}, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slices);
    UseControl(c.environment, c.control);
    auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
    unsetenv("VOXA_VIDEO_ENCODER_TEST");
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->Init({320, 240, 25, 800, 0}));
    const fs::path file = dir_ / "sliced.h264";
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 30; ++i) {
      std::vector<unsigned char> yuv = Picture(320, 240, i);
      NalData* units = nullptr;
      unsigned int count = 0;
      ASSERT_TRUE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()), 0, units, count));
      size_t slices = 0;
      for (unsigned int u = 0; u < count; ++u) {
        const int type = NalType(units[u]);
        if (type == 1 || type == 5) ++slices;
        EXPECT_EQ(units[u].flags, u + 1 == count ? kNalPictureEnd : 0u) << "picture " << i;
        out.write(reinterpret_cast<const char*>(units[u].data), units[u].size);
      }
      EXPECT_EQ(slices, c.slices) << "picture " << i;
    }
    out.close();
    EXPECT_EQ(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=nb_read_frames -of csv=p=0 " + file.string() + " 2>&1"),
              "30\n");
  }
}

// The processor time every thread of this process has used so far, in nanoseconds, by thread
// id (from the scheduler's own account, else from the clock ticks of the thread's stat).
std::map<pid_t, int64_t> ThreadCpuNs() {
  std::map<pid_t, int64_t> used;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::stoi(task.path().filename().string());
    int64_t ns = 0;
    if (std::ifstream schedstat(task.path() / "schedstat"); schedstat >> ns) {
      used[tid] = ns;
      continue;
    }
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;  // ended meanwhile
    std::vector<std::string> fields;
    std::string field;
    for (std::istringstream rest(text.substr(close + 1)); rest >> field;) fields.push_back(field);
    if (fields.size() < 13) continue;
    // After the name: utime and stime are the 12th and 13th fields.
    used[tid] = (std::stoll(fields[11]) + std::stoll(fields[12])) * 1000000000 / sysconf(_SC_CLK_TCK);
  }
  return used;
}

size_t ThreadCount() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// The thread count once it is `expected` or a second has passed: a joined thread may stay listed
// for a moment after its join.
size_t ThreadCountOnce(size_t expected) {
  for (int i = 0; i < 100 && ThreadCount() != expected; ++i) usleep(10000);
  return ThreadCount();
}

// Runs the calling thread on at most `most` of the processors it may use until the end of the
// scope; count() is how many it then has.
class PinnedProcessors {
 public:
  explicit PinnedProcessors(int most) {
    pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0; cpu < CPU_SETSIZE && count_ < most; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &pinned);
      ++count_;
    }
    pthread_setaffinity_np(pthread_self(), sizeof(pinned), &pinned);
  }
  ~PinnedProcessors() { pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_); }
  int count() const { return count_; }

 private:
  cpu_set_t saved_;
  int count_ = 0;
};

// On a machine shared with other work a thread gets a fair share of the processors and no more:
// an HD picture's encode is spread over as many threads as the processors the encoder may run on,
// up to four, so that none of them needs a whole one, and the threads end with the encoder.
TEST_F(H264EncoderTest, AnHdEncoderSpreadsItsWorkOverTheProcessorsItMayUse) {
  constexpr uint16_t kWidth = 1920, kHeight = 1080;
  constexpr int kMostThreads = 4;
  std::vector<std::vector<unsigned char>> pictures;
  for (int i = 0; i < 5; ++i) pictures.push_back(Picture(kWidth, kHeight, i));
  int last_count = 0;
  for (int most : {2, 4, CPU_SETSIZE}) {
    PinnedProcessors processors(most);
    if (processors.count() < 2) GTEST_SKIP() << "one processor: nothing to spread over";
    if (processors.count() == last_count) continue;  // no more processors than the case before
    last_count = processors.count();
    SCOPED_TRACE(std::to_string(processors.count()) + " processors");
    const int threads = std::min(processors.count(), kMostThreads);
    const std::map<pid_t, int64_t> before = ThreadCpuNs();
    const pid_t caller = gettid();
    {
      auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
      ASSERT_TRUE(encoder);
      ASSERT_TRUE(encoder->Init({kWidth, kHeight, 25, 2000, 0}));
      const size_t threads_with_encoder = ThreadCount();
      EXPECT_GT(threads_with_encoder, before.size());
      // Opened again: the first encoding's threads give way to the new one's.
      ASSERT_TRUE(encoder->Init({kWidth, kHeight, 25, 2000, 0}));
      EXPECT_EQ(ThreadCountOnce(threads_with_encoder), threads_with_encoder);
      std::set<int> slices;
      for (int i = 0; i < 40; ++i) {
        std::vector<unsigned char>& yuv = pictures[static_cast<size_t>(i) % pictures.size()];
        NalData* units = nullptr;
        unsigned int count = 0;
        ASSERT_TRUE(encoder->Encode(yuv.data(), static_cast<unsigned>(yuv.size()), 0, units, count));
        slices.insert(static_cast<int>(std::count_if(units, units + count, [](const NalData& unit) {
          return NalType(unit) == 1 || NalType(unit) == 5;
        })));
      }
      EXPECT_EQ(slices, std::set<int>{threads}) << "slices per picture";
      const std::map<pid_t, int64_t> after = ThreadCpuNs();
      // The work of the encode: the caller's, and all of each thread that came with the encoder.
      std::vector<double> work;
      for (const auto& [tid, ns] : after) {
        const auto was = before.find(tid);
        if (was == before.end())
          work.push_back(static_cast<double>(ns));
        else if (tid == caller)
          work.push_back(static_cast<double>(ns - was->second));
      }
      double total = 0;
      for (double ns : work) total += ns;
      ASSERT_GT(total, 0);
      std::string shares;
      int working = 0;
      for (double ns : work) {
        shares += std::to_string(static_cast<int>(100 * ns / total)) + "% ";
        // A thread that does at least half of its even share takes part in every picture.
        if (ns / total >= 0.5 / threads) ++working;
      }
      std::printf("%d processors: the encode's threads did %s(%.2f s in all)\n",
                  processors.count(), shares.c_str(), total / 1e9);
      EXPECT_GE(working, threads) << "shares of the work: " << shares;
    }
    EXPECT_EQ(ThreadCountOnce(before.size()), before.size()) << "the encoder's threads outlived it";
  }
}

TEST_F(H264EncoderTest, TestControlsFakeKindNullAndFailingInit) {
  struct Case {
    const char* name;
    TestControl control;
    const char* environment;  // used when control is not set
    H264EncoderFactory::EncoderKind kind;
    bool made, inits;
  } cases[] = {
      {"none", {}, nullptr, H264EncoderFactory::Software, true, true},
      {"hardware", {true, false, false}, nullptr, H264EncoderFactory::Hardware, true, true},
      {"null", {false, true, false}, nullptr, H264EncoderFactory::Software, false, false},
      {"failing init", {false, false, true}, nullptr, H264EncoderFactory::Software, true, false},
      {"environment", {}, "failinit,hardware", H264EncoderFactory::Hardware, true, false},
      {"environment null", {}, "null", H264EncoderFactory::Software, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseControl(c.environment, c.control);
    auto kind = static_cast<H264EncoderFactory::EncoderKind>(7);
    auto adaptive = H264EncoderFactory::Instance().GetAdaptiveEncoder(kind);
    auto software = H264EncoderFactory::Instance().GetSoftwareEncoder();
    unsetenv("VOXA_VIDEO_ENCODER_TEST");
    EXPECT_EQ(kind, c.kind);
    ASSERT_EQ(static_cast<bool>(adaptive), c.made);
    ASSERT_EQ(static_cast<bool>(software), c.made);
    if (c.made) {
      EXPECT_EQ(adaptive->Init({320, 240, 25, 500, 0}), c.inits);
      EXPECT_EQ(software->Init({320, 240, 25, 500, 0}), c.inits);
    }
  }
}

}  // namespace
}  // namespace voxa::video_encoder
