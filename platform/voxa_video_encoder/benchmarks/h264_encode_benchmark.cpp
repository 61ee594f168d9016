// CPU time per encoded picture at 720p and 1080p. The pictures are read from
// "$VOXA_BENCH_YUV_DIR/<width>x<height>.yuv" (raw I420, as scripts/bench-video-encoder writes
// them for ffmpeg too) and encoded in a loop; without that folder a moving pattern stands in.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "voxa_video_encoder/h264_encoder.h"

namespace {

using voxa::video_encoder::H264EncoderFactory;
using voxa::video_encoder::NalData;

std::vector<std::vector<unsigned char>> Pictures(int width, int height) {
  // I420 holds a full luma plane and two quarter-size chroma planes: 1280x720 gives 1382400 bytes,
  // the exact size Encode accepts.
  const size_t size = static_cast<size_t>(width) * height * 3 / 2;
  std::vector<std::vector<unsigned char>> pictures;
  if (const char* dir = std::getenv("VOXA_BENCH_YUV_DIR")) {
    std::ifstream in(std::string(dir) + "/" + std::to_string(width) + "x" +
                         std::to_string(height) + ".yuv",
                     std::ios::binary);
    std::vector<unsigned char> picture(size);
    // A partial picture at the end of the file fails the read and is not added.
    while (in.read(reinterpret_cast<char*>(picture.data()), static_cast<std::streamsize>(size)))
      pictures.push_back(picture);
  }
  if (pictures.empty()) {
    for (int i = 0; i < 50; ++i) {
      // Chroma stays at 128, neutral grey, as the loops write luma alone. The 6 * i term changes
      // the pattern from picture to picture.
      std::vector<unsigned char> picture(size, 128);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          picture[static_cast<size_t>(y) * width + x] =
              static_cast<unsigned char>((x / 4 + y / 3 + 6 * i) ^ (x * y / 97));
      pictures.push_back(std::move(picture));
    }
  }
  return pictures;
}

void BM_Encode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const auto kbps = static_cast<uint16_t>(state.range(2));
  // Loading the pictures and Init come before the timed loop, so their cost stays out of the
  // result.
  const auto pictures = Pictures(width, height);
  auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
  if (!encoder->Init({static_cast<uint16_t>(width), static_cast<uint16_t>(height), 25, kbps, 0})) {
    state.SkipWithError("Init failed");
    return;
  }
  size_t next = 0;
  double bytes = 0;
  for (auto _ : state) {
    auto& picture = const_cast<std::vector<unsigned char>&>(pictures[next]);
    next = (next + 1) % pictures.size();
    NalData* units = nullptr;
    unsigned int count = 0;
    // The stamp is 0 each time, which the encoder counts as one period of 40 ms later, so a key
    // picture falls on every 50th picture.
    if (!encoder->Encode(picture.data(), static_cast<unsigned int>(picture.size()), 0, units,
                         count)) {
      state.SkipWithError("Encode failed");
      return;
    }
    // Sizes are summed at once because the units are valid only until the next Encode.
    for (unsigned int i = 0; i < count; ++i) bytes += units[i].size;
  }
  // Iterations over 25 are seconds of video: 100 pictures totalling 1000000 bytes last 4 s and
  // give 2000 kbit/s.
  state.counters["kbit_per_s"] = bytes * 8 / 1000 / (static_cast<double>(state.iterations()) / 25);
}
// Process CPU time includes the encoder's own slice threads, which the calling thread's time would
// miss.
BENCHMARK(BM_Encode)
    ->Args({1280, 720, 2000})
    ->Args({1920, 1080, 6000})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
