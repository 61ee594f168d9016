// Writes the synthetic camera's pictures as raw I420 to standard output as the camera delivers
// them, for a peer that encodes them (scripts/bench-live pipes them into the ffmpeg CLI):
//
//     camera_feed <width> <height> <fps> [seconds]
//
// The pictures come from the camera library itself (VOXA_SYNTHETIC_CAMERAS is set to "1" unless
// given), opened as the program opens a camera, so pacing, pictures and stamps are the ones the
// program gets: with VOXA_SYNTHETIC_CAMERA_STAMPS naming a file, each picture's number and the
// CLOCK_MONOTONIC time it was handed over are appended there. A picture is written inside the
// camera's callback, so a peer that reads late holds the camera back as a slow program would.
// Ends after `seconds` (default: never), on SIGINT or SIGTERM, or when standard output closes.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "voxa_camera_capture/camera_capture.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void LogToStderr(const char*, int, const char* function, int level, const char* text) {
  if (level >= 2) std::fprintf(stderr, "camera_feed: %s: %s\n", function, text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <width> <height> <fps> [seconds]\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const int fps = std::atoi(argv[3]);
  const double seconds = argc > 4 ? std::atof(argv[4]) : 0.0;
  if (width < 2 || height < 2 || fps < 1 || fps > 120 || seconds < 0) {
    std::fprintf(stderr, "camera_feed: bad size, rate or duration\n");
    return 2;
  }
  setenv("VOXA_SYNTHETIC_CAMERAS", "1", 0);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // A reader that goes away ends the feed through a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  voxa::SetVoxaCameraCaptureLogCallback(&LogToStderr);

  using namespace voxa::camera_capture;
  CameraCapture capture;
  Camera chosen;
  for (const Camera& camera : capture.GetVideoCameras()) {
    if (camera.id.rfind(L"synthetic:", 0) == 0) {
      chosen = camera;
      break;
    }
  }
  if (chosen.id.empty()) {
    std::fprintf(stderr, "camera_feed: no synthetic camera listed\n");
    return 1;
  }
  std::atomic<bool> broken{false};
  CameraConfig config;
  config.width = static_cast<unsigned>(width);
  config.height = static_cast<unsigned>(height);
  config.fps = fps;
  config.callback = [&broken](uint8_t* data, unsigned size, int, int, int64_t, int64_t, void*) {
    if (broken || !data) return;
    if (std::fwrite(data, 1, size, stdout) != size) broken = true;
  };
  if (capture.OpenCamera(chosen, config) != kOpenSuccess) {
    std::fprintf(stderr, "camera_feed: the synthetic camera does not open at %dx%d\n", width, height);
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!g_stop && !broken && (seconds == 0 || std::chrono::steady_clock::now() < end))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  capture.CloseCamera();
  return 0;
}
