// CPU time of the whole process per desktop picture while the capture service runs at 1920x1080,
// 25 pictures a second: the grab, the I420 conversion, the copy into the frame and the bus
// publication to one subscriber. The display is $BENCH_DISPLAY, else a throw-away Xvfb; the
// measured time is $BENCH_SECONDS (default 1). scripts/bench-desktop sets both and compares
// the figure with ffmpeg's x11grab.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "application/component/accessors.h"
#include "application/component/message_bus.h"
#include "bus/topics.h"
#include "private_application.h"
#include "service/capture/capture_desktop_service.h"
#include "xvfb_server.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void DesktopCapture1080p25(benchmark::State& state) {
  std::unique_ptr<voxa::testing::XvfbServer> server;
  if (const char* display = getenv("BENCH_DISPLAY"); display && *display) {
    setenv("DISPLAY", display, 1);
  } else {
    server = std::make_unique<voxa::testing::XvfbServer>(1920, 1080);
    if (!server->started()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    setenv("DISPLAY", server->display().c_str(), 1);
    voxa::testing::PaintRoot(server->display(), "red");
  }
  const char* seconds_text = getenv("BENCH_SECONDS");
  const double seconds = seconds_text ? std::max(0.2, std::atof(seconds_text)) : 1.0;

  PrivateApplication application;

  std::atomic<int64_t> frames{0};
  Bus::Subscribe(MEDIA_DESKTOP_I420, [&frames](const std::shared_ptr<VideoFrame>& frame, std::nullptr_t) {
    benchmark::DoNotOptimize(frame->data->data());
    frames.fetch_add(1);
  });
  auto service = std::make_shared<CaptureDesktopService>();
  service->Init();
  double cpu = 0;
  int64_t counted = 0;
  for (auto _ : state) {
    Bus::Publish(CMD_DESKTOP_ENABLE, true, nullptr);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (frames.load() < 2 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double cpu_start = CpuSeconds();
    const int64_t frames_start = frames.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    cpu += CpuSeconds() - cpu_start;
    counted += frames.load() - frames_start;
    Bus::Publish(CMD_DESKTOP_ENABLE, false, nullptr);
  }
  state.counters["frames"] = static_cast<double>(counted);
  state.counters["fps"] = counted / (seconds * state.iterations());
  state.counters["cpu_ms_per_frame"] = counted > 0 ? 1000.0 * cpu / counted : 0.0;
  Vorlan::GetMessageBus()->UnsubscribeAll();
}
BENCHMARK(DesktopCapture1080p25)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
