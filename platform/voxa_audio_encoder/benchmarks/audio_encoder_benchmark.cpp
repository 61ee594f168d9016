// CPU time of one AAC frame (1024 stereo samples at 44100 Hz, 128 kbit/s), over a whole stream
// encoded by a fresh encoder each iteration, as ffmpeg encodes a file. The sound is read
// from the raw 16-bit stereo file named by AUDIO_BENCH_PCM when set (scripts/bench-audio hands
// the same file to ffmpeg), else a made-up two-tone signal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "voxa_audio_encoder/audio_encoder.h"

namespace {

using voxa::audio_encoder::AudioEncoder;

std::vector<int16_t> Sound() {
  std::vector<int16_t> pcm;
  if (const char* path = std::getenv("AUDIO_BENCH_PCM")) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    pcm.resize(bytes.size() / 2);
    std::copy(bytes.data(), bytes.data() + pcm.size() * 2, reinterpret_cast<char*>(pcm.data()));
  }
  if (pcm.size() < 2048) {
    pcm.resize(44100 * 2 * 10);
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
      pcm[2 * i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 44100.0));
      pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / 44100.0));
    }
  }
  pcm.resize(pcm.size() / 2048 * 2048);
  return pcm;
}

void BM_AacEncodeStream(benchmark::State& state) {
  static const std::vector<int16_t> pcm = Sound();
  size_t frames = 0;
  for (auto _ : state) {
    AudioEncoder encoder;
    unsigned long samples = 0;
    unsigned long max_output = 0;
    if (!encoder.Init(44100, 2, voxa::audio_encoder::PcmS16Interleaved, &samples, &max_output)) {
      state.SkipWithError("encoder init failed");
      return;
    }
    std::vector<unsigned char> out(max_output);
    std::vector<int> frame(samples / 2);
    for (size_t at = 0; at + samples <= pcm.size(); at += samples) {
      std::copy(pcm.begin() + static_cast<long>(at), pcm.begin() + static_cast<long>(at + samples),
                reinterpret_cast<int16_t*>(frame.data()));
      benchmark::DoNotOptimize(encoder.Encode(frame.data(), static_cast<unsigned>(samples),
                                              out.data(), static_cast<unsigned>(out.size())));
      ++frames;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AacEncodeStream)->Unit(benchmark::kMillisecond);

}  // namespace
