// The cost of one virtual-camera fill request from a 720p camera picture at the sizes drivers
// ask for: the conversion alone (memory check, scale, colour conversion, flip, 24-bit copy) and
// the whole request through the running service with a driver played in this process, beside
// libyuv's single call that turns the same picture into bottom-up 24-bit pixels without scaling.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/os/registry.h"

#include "platform/virtual_camera/writable_memory.h"
#include "service/encode/encode_virtual_cam_video_service.h"

namespace {

// Both sides are even, so each I420 chroma plane is exactly 640x360 and a picture takes 1280 * 720
// * 3 / 2 = 1,382,400 bytes.
constexpr int kSourceWidth = 1280;
constexpr int kSourceHeight = 720;

// The bytes follow a fixed pattern, so every run converts the same picture. Values step by 7
// modulo 256 and shift by one every 1280 bytes: the first luma row starts 0, 7, 14 and the second
// starts at 1.
std::string Picture() {
  std::string yuv(size_t{kSourceWidth} * kSourceHeight * 3 / 2, '\0');
  for (size_t i = 0; i < yuv.size(); ++i) yuv[i] = static_cast<char>((i * 7 + i / 1280) & 0xff);
  return yuv;
}

// MAP_32BIT keeps the mapping low enough for its address to fit the 32-bit field of a driver
// request. Returns null on failure; the caller unmaps with the same size.
uint8_t* LowBuffer(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void BM_FillRequest(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const std::string source = Picture();
  // Declared outside the loop, so whatever it holds carries over from one conversion to the next.
  VcamWorkBuffers work;
  // Rows are packed: at widths 640, 1280 and 1920 a row of 3-byte pixels is already a multiple of
  // four bytes, so no padding is counted.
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
// The sizes cover scaling down with a change of aspect ratio, no change of size, and scaling up.
BENCHMARK(BM_FillRequest)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

// One request as the driver sees it: the picture arrives, the request goes out, the
// acknowledgement comes back with the buffer filled.
void BM_FillRoundTrip(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  char pattern[] = "/tmp/vcam-bench-XXXXXX";
  const std::string root = mkdtemp(pattern);
  // Set before the registry calls and the service start below, so that both work on the throw-away
  // store.
  setenv("VORLAN_PLATFORM_ROOT", root.c_str(), 1);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is still zero, so the kernel picks a free one and getsockname reads it
  // back.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  const uint32_t port = ntohs(address.sin_port);
  Platform::HKEY key = nullptr;
  // The port has to be in the registry before Init, because the accept below blocks until the
  // service has connected to it.
  Platform::RegCreateKeyExW(Platform::PredefinedKey(Platform::kHkeyLocalMachine),
                            L"SYSTEM\\CurrentControlSet\\Services\\MERLOWDRV", 0, nullptr,
                            Platform::kRegOptionNonVolatile,
                            Platform::kKeyRead | Platform::kKeyWrite, nullptr, &key, nullptr);
  Platform::RegSetValueExW(key, L"PORT", 0, Platform::kRegDword,
                           reinterpret_cast<const uint8_t*>(&port), sizeof port);
  Platform::RegCloseKey(key);

  auto service = std::make_shared<EncodeVirtualCamVideoService>();
  service->Init();
  const int driver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  uint8_t message[64] = {};
  // TCP may deliver a message in pieces, so this reads until all 64 bytes are in. False means the
  // link closed or failed.
  auto readMessage = [&] {
    size_t done = 0;
    while (done < sizeof message) {
      const ssize_t n = recv(driver, message + done, sizeof message - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  // The service speaks first. Its opening message is taken off the stream here; otherwise the
  // first timed read would return it instead of an acknowledgement.
  readMessage();
  std::memset(message, 0, sizeof message);
  message[4] = 1;
  send(driver, message, sizeof message, MSG_NOSIGNAL);

  auto picture = std::make_shared<VideoFrame>();
  picture->width = kSourceWidth;
  picture->height = kSourceHeight;
  picture->data = std::make_shared<std::string>(Picture());
  const size_t size = size_t(w) * h * 3;
  uint8_t* destination = LowBuffer(size);
  uint8_t request[64] = {};
  // Width, height and buffer address go out in host byte order at offsets 12, 16 and 32; the rest
  // of the request stays zero. The cast to 32 bits loses nothing because the buffer comes from
  // LowBuffer.
  const uint32_t fields[] = {static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(destination))};
  std::memcpy(request + 12, &fields[0], 4);
  std::memcpy(request + 16, &fields[1], 4);
  std::memcpy(request + 32, &fields[2], 4);
  for (auto _ : state) {
    service->HandleCameraYuv(picture, nullptr);
    // Only one request is outstanding at a time, so an iteration spans a whole round trip.
    // MSG_NOSIGNAL turns a closed link into a failed send instead of a SIGPIPE that would end the
    // process.
    if (send(driver, request, sizeof request, MSG_NOSIGNAL) != sizeof request || !readMessage()) {
      state.SkipWithError("driver link lost");
      break;
    }
  }
  close(driver);  // the serving thread ends and lets the service go
  close(listener);
  // The weak pointer shows when the last owner has let go. The wait, at most 1000 * 5 ms = 5 s,
  // comes before the unmapping so that the serving thread is not still writing into the buffer.
  std::weak_ptr<EncodeVirtualCamVideoService> weak = service;
  service.reset();
  for (int i = 0; i < 1000 && !weak.expired(); ++i) usleep(5000);
  if (destination) munmap(destination, size);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}
// Wall time is used because the serving thread does its part while this one sleeps in recv, which
// this thread's CPU time would miss.
BENCHMARK(BM_FillRoundTrip)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The part of each request spent checking the driver's buffer against this process's mappings.
void BM_BufferCheck(benchmark::State& state) {
  // The largest of the requested sizes, 6,220,800 bytes.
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
  // U starts after the 921,600 luma bytes, and V a quarter of that further on, at 1,152,000.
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
