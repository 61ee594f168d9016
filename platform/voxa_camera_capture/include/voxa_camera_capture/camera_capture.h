#pragma once
// Camera capture: lists the cameras present, tells which sizes each can deliver, and delivers the
// pictures of one open camera as I420 on the library's own capture thread.
//
// Cameras are the V4L2 capture devices ("/dev/videoN", YUYV or MJPEG) and, when the environment
// asks for them, synthetic cameras (see synthetic_camera.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/library_log.h"

#define VOXA_CAMERA_CAPTURE_API __attribute__((visibility("default")))

namespace voxa {

// Receives the library's log lines: level 1 information, 2 warning, 3 error; texts are UTF-8.
using VoxaCameraCaptureLogCallback = Platform::LogCallback;

// Installs the process-wide sink (null drops the lines).
VOXA_CAMERA_CAPTURE_API void SetVoxaCameraCaptureLogCallback(VoxaCameraCaptureLogCallback callback);

namespace camera_capture {

// A camera as listed: a display name and the id that names the device (its path).
struct Camera {
  std::wstring name;
  std::wstring id;
};

struct Resolution {
  unsigned width;
  unsigned height;
};

// One I420 picture: data holds exactly width * height * 3 / 2 bytes (planes Y, U, V; chroma rows
// of width / 2), valid only until the callback returns. captureTimeUs is the steady clock
// (CLOCK_MONOTONIC) in microseconds when the picture was taken, frameNumber counts the pictures
// of this open from 0; context is always null.
using FrameCallback = std::function<void(uint8_t* data, unsigned size, int width, int height,
                                         int64_t captureTimeUs, int64_t frameNumber,
                                         void* context)>;

struct CameraConfig {
  FrameCallback callback;
  int kind = 0;          // 0: I420 pictures, the only kind there is
  unsigned width = 0;    // the size to deliver; it must be one the camera supports
  unsigned height = 0;
  int fps = 15;          // pictures per second asked of the camera
  bool mirror = false;   // not supported; pictures come as the camera takes them
};

enum OpenResult : int {
  kOpenSuccess = 0,
  kOpenFailed = 1,
  kOpenInUse = 2,  // another program holds the camera
};

// One camera at a time. Thread-safe. Callbacks run on the capture thread, one at a time; the
// capture thread is joined by CloseCamera, by a new OpenCamera and by the destructor, so no
// callback runs after they return. A callback must not call back into its CameraCapture.
class VOXA_CAMERA_CAPTURE_API CameraCapture {
 public:
  CameraCapture();
  ~CameraCapture();
  CameraCapture(const CameraCapture&) = delete;
  CameraCapture& operator=(const CameraCapture&) = delete;

  // The cameras present now, in a stable order: the V4L2 devices by number, then the synthetic
  // cameras in the order of their table.
  std::vector<Camera> GetVideoCameras();

  // true when the camera (found by its id among the cameras listed now) can deliver exactly that
  // size. An id that is not listed is never opened and answers false.
  bool IsResolutionSupport(const Camera& camera, const Resolution& resolution);

  // Closes any open camera, then opens the camera whose id is listed now, at the configured size
  // and rate. kOpenFailed for an id that is not listed (also an empty one), an unsupported size,
  // an empty callback or a device that refuses; kOpenInUse when the device is busy.
  OpenResult OpenCamera(const Camera& camera, const CameraConfig& config);

  // Stops the capture and joins its thread; harmless when nothing is open.
  void CloseCamera();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace camera_capture
}  // namespace voxa
