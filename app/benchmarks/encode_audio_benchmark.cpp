// Delay through the audio encoder under a long run of capture fragments: PCM of 44100 Hz stereo
// 16-bit is published on MEDIA_SYS_PCM in fragments of 10 ms or 40 ms (the benchmark's argument)
// at a steady pace, and after each fragment's interval the sound not yet out as AAC is measured.
// It must stay bounded, the same in the last minute as in the first.
//
// CORVANE_BENCH_AUDIO_MINUTES: minutes of sound (default 0.2, a quick check);
// CORVANE_BENCH_AUDIO_SPEEDUP: how many times faster than real time (default 10). At a speed-up
// the encode thread's 10 ms idle sleep holds that many times more sound, so the delay figures
// scale with it; the growth between the first and the last minute is what shows a fault.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application/application/application.h"
#include "application/component/accessors.h"
#include "application/component/message_bus.h"
#include "bus/topics.h"
#include "service/encode/encode_audio.h"

namespace {

double EnvNumber(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value ? std::atof(value) : fallback;
}

void BM_EncodeAudioDelay(benchmark::State& state) {
  const double fragment_ms = static_cast<double>(state.range(0));
  const double minutes = EnvNumber("CORVANE_BENCH_AUDIO_MINUTES", 0.2);
  const double speedup = std::max(1.0, EnvNumber("CORVANE_BENCH_AUDIO_SPEEDUP", 10));
  const size_t fragment_frames = static_cast<size_t>(44100 * fragment_ms / 1000);
  const size_t fragments = static_cast<size_t>(minutes * 60000 / fragment_ms);
  const size_t per_minute = static_cast<size_t>(60000 / fragment_ms);

  std::string tone(fragment_frames * 4, '\0');
  for (size_t i = 0; i < fragment_frames; ++i) {
    const auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / 44100.0));
    std::copy(reinterpret_cast<const char*>(&s), reinterpret_cast<const char*>(&s) + 2, &tone[4 * i]);
    std::copy(reinterpret_cast<const char*>(&s), reinterpret_cast<const char*>(&s) + 2, &tone[4 * i + 2]);
  }
  auto frame = std::make_shared<AudioFrame>();
  frame->format = 2;
  frame->channels = 2;
  frame->rate = 44100;
  frame->data = std::make_shared<std::string>(tone);

  for (auto _ : state) {
    Vorlan::GetMessageBus()->UnsubscribeAll();
    auto encoded = std::make_shared<std::atomic<uint64_t>>(0);
    Bus::Subscribe(MEDIA_AAC, [encoded](const std::shared_ptr<AudioFrame>&, std::nullptr_t) {
      encoded->fetch_add(1);
    });
    auto encoder = std::make_shared<EncodeAudio>();
    encoder->Init();
    Bus::Publish(EVT_LIVE_STARTED, 1, nullptr);  // the encoder works while a live runs
    Bus::Publish(CMD_DESKTOP_ENABLE, true, nullptr);

    double first_minute_sum = 0;
    double last_minute_sum = 0;
    size_t first_minute_n = 0;
    size_t last_minute_n = 0;
    double worst = 0;
    uint64_t published = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto interval = std::chrono::duration<double, std::milli>(fragment_ms / speedup);
    for (size_t i = 0; i < fragments; ++i) {
      Bus::Publish(MEDIA_SYS_PCM, frame, nullptr);
      published += fragment_frames;
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval * (i + 1)));
      const double delay_ms =
          (static_cast<double>(published) - static_cast<double>(encoded->load()) * 1024) / 44.1;
      worst = std::max(worst, delay_ms);
      if (i < per_minute) {
        first_minute_sum += delay_ms;
        ++first_minute_n;
      }
      if (i + per_minute >= fragments) {
        last_minute_sum += delay_ms;
        ++last_minute_n;
      }
    }
    encoder->Shutdown();
    Vorlan::GetMessageBus()->UnsubscribeAll();
    state.counters["first_min_ms"] = first_minute_n ? first_minute_sum / first_minute_n : 0;
    state.counters["last_min_ms"] = last_minute_n ? last_minute_sum / last_minute_n : 0;
    state.counters["max_ms"] = worst;
    state.counters["minutes"] = minutes;
    state.counters["speedup"] = speedup;
  }
}
BENCHMARK(BM_EncodeAudioDelay)->Arg(10)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // A throw-away installation, as the tests use.
  char pattern[] = "/tmp/corvane-bench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  for (const char* name : {"HOME", "APPDATA", "PROGRAMDATA", "XDG_CONFIG_HOME"})
    setenv(name, (folder + "/data").c_str(), 1);
  setenv("VORLAN_PLATFORM_ROOT", (folder + "/platform").c_str(), 1);
  std::filesystem::create_directories(folder + "/data");
  int status = 0;
  {
    Vorlan::Application application;
    application.Init();
    application.Start();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      status = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    Vorlan::GetMessageBus()->UnsubscribeAll();
    application.Stop();
    application.Uninit();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
