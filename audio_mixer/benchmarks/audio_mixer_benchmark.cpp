// Throughput of the mixer in seconds of audio handled per second, for the encoder's job: 10 ms
// of each input pushed, then one block taken out.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio_mixer/audio_mixer.h"

namespace {

using voxa::audio_mixer::MixConfiguration;
using voxa::audio_mixer::PCMMixer;

template <typename T>
std::vector<T> Tone(uint32_t rate, uint32_t channels, double frequency, double full_scale) {
  std::vector<T> samples(rate / 100 * channels);  // 10 ms
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i / channels) / rate;
    samples[i] = static_cast<T>(0.5 * full_scale * std::sin(2 * M_PI * frequency * t));
  }
  return samples;
}

template <typename T1, typename T2>
void MixTenMilliseconds(benchmark::State& state, const MixConfiguration& config,
                        const std::vector<T1>& input1, const std::vector<T2>& input2) {
  PCMMixer mixer;
  mixer.TryInit(config);
  for (auto _ : state) {
    mixer.PushInput1Data(reinterpret_cast<const unsigned char*>(input1.data()),
                         static_cast<uint32_t>(input1.size() * sizeof(T1)));
    mixer.PushInput2Data(reinterpret_cast<const unsigned char*>(input2.data()),
                         static_cast<uint32_t>(input2.size() * sizeof(T2)));
    unsigned char* data = nullptr;
    uint32_t len = 0;
    benchmark::DoNotOptimize(mixer.GetMixData(data, len));
    benchmark::DoNotOptimize(data);
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(0.01 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Microphone 48000 Hz mono 16-bit, system sound 48000 Hz stereo 32-bit: both converted.
void BM_MixConverting(benchmark::State& state) {
  MixTenMilliseconds(state, {48000, 1, 2, 0, 48000, 2, 8, -8},
                     Tone<int16_t>(48000, 1, 440, 32767), Tone<int32_t>(48000, 2, 1000, 2147483647));
}
BENCHMARK(BM_MixConverting);

// Both inputs already 44100 Hz stereo 16-bit: gain and averaging only.
void BM_MixPassAsIs(benchmark::State& state) {
  MixTenMilliseconds(state, {44100, 2, 2, 0, 44100, 2, 2, -8},
                     Tone<int16_t>(44100, 2, 440, 32767), Tone<int16_t>(44100, 2, 1000, 32767));
}
BENCHMARK(BM_MixPassAsIs);

}  // namespace
