// The cost of one virtual-camera fill request (memory check, scale, colour conversion, flip and
// the 24-bit copy) from a 720p camera picture at the sizes drivers ask for, beside libyuv's
// single call that turns the same picture into bottom-up 24-bit pixels without scaling.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <sys/mman.h>

#include <string>

#include "platform/virtual_camera/writable_memory.h"
#include "service/encode_virtual_cam_video_service.h"

namespace {

constexpr int kSourceWidth = 1280;
constexpr int kSourceHeight = 720;

std::string Picture() {
  std::string yuv(size_t{kSourceWidth} * kSourceHeight * 3 / 2, '\0');
  for (size_t i = 0; i < yuv.size(); ++i) yuv[i] = static_cast<char>((i * 7 + i / 1280) & 0xff);
  return yuv;
}

uint8_t* LowBuffer(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void BM_FillRequest(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const std::string source = Picture();
  VcamWorkBuffers work;
  const size_t size = size_t(w) * h * 3;
  uint8_t* destination = LowBuffer(size);
  if (!destination) {
    state.SkipWithError("no memory below 4 GiB");
    return;
  }
  for (auto _ : state) {
    const bool ok = ConvertI420ToVcamRgb24(work, reinterpret_cast<const uint8_t*>(source.data()),
                                           source.size(), kSourceWidth, kSourceHeight,
                                           reinterpret_cast<uintptr_t>(destination), w, h);
    if (!ok) state.SkipWithError("refused");
    benchmark::DoNotOptimize(destination[0]);
  }
  munmap(destination, size);
}
BENCHMARK(BM_FillRequest)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

// The part of each request spent checking the driver's buffer against this process's mappings.
void BM_BufferCheck(benchmark::State& state) {
  const size_t size = size_t{1920} * 1080 * 3;
  uint8_t* destination = LowBuffer(size);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        Platform::IsPrivateWritableMemory(reinterpret_cast<uintptr_t>(destination), size));
  if (destination) munmap(destination, size);
}
BENCHMARK(BM_BufferCheck)->Unit(benchmark::kMicrosecond);

// libyuv in one call: 720p I420 to bottom-up RGB24 (a negative height flips).
void BM_LibyuvI420ToRgb24Flipped(benchmark::State& state) {
  const std::string source = Picture();
  const auto* y = reinterpret_cast<const uint8_t*>(source.data());
  const uint8_t* u = y + kSourceWidth * kSourceHeight;
  const uint8_t* v = y + kSourceWidth * kSourceHeight * 5 / 4;
  std::string out(size_t{kSourceWidth} * kSourceHeight * 3, '\0');
  for (auto _ : state) {
    libyuv::I420ToRGB24(y, kSourceWidth, u, kSourceWidth / 2, v, kSourceWidth / 2,
                        reinterpret_cast<uint8_t*>(&out[0]), kSourceWidth * 3, kSourceWidth,
                        -kSourceHeight);
    benchmark::DoNotOptimize(out[0]);
  }
}
BENCHMARK(BM_LibyuvI420ToRgb24Flipped)->Unit(benchmark::kMillisecond);

}  // namespace
