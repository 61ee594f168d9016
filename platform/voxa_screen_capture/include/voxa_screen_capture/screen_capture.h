#pragma once
// Desktop capture: grabs the X display named by DISPLAY (the root window, or one window) at a set
// rate on its own thread and delivers each picture as I420 of the set size.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/os/library_log.h"

#define VOXA_SCREEN_CAPTURE_API __attribute__((visibility("default")))

namespace voxa {

// Receives the library's log lines: level 1 information, 2 warning, 3 error; texts are UTF-8.
using VoxaScreenCaptureLogCallback = Platform::LogCallback;

// Installs the process-wide sink (null drops the lines).
VOXA_SCREEN_CAPTURE_API void SetVoxaScreenCaptureLogCallback(VoxaScreenCaptureLogCallback callback);

namespace screen_capture {

enum ImageType : int {
  kImageI420 = 0,  // the only kind there is
};

struct CaptureStatus {
  enum Code : int {
    kNoDisplay = 1,   // the display cannot be reached or cannot be grabbed at all
    kGrabFailed = 2,  // a grab failed (the window went away, the display was lost, ...)
  };
  int code;
};

// One capture. The setters take effect at Start. Callbacks run on the capture thread, one at a
// time; Stop and the destructor join it, so no callback runs after they return. A callback must
// not call back into its DesktopCapture.
class VOXA_SCREEN_CAPTURE_API DesktopCapture {
 public:
  // window: null for the whole screen, else an X window id (as a pointer-sized number).
  DesktopCapture(ImageType type, void* window);
  ~DesktopCapture();
  DesktopCapture(const DesktopCapture&) = delete;
  DesktopCapture& operator=(const DesktopCapture&) = delete;

  // data holds width * height * 3 / 2 bytes (planes Y, U, V) and is valid only until the callback
  // returns.
  void SetDataCallback(std::function<void(uint8_t* data, unsigned size, int width, int height)> callback);
  // Called once when capture runs into trouble, and again only after pictures have come in
  // between: a display that stays unreachable reports once.
  void SetStatusCallback(std::function<void(const CaptureStatus& status)> callback);
  // At most this many pictures a second (1 to 60; others mean 25), taken on a fixed beat. Now and
  // then a picture that only repeats the one before a change is left out, and the beat moves by
  // half a period, so that a screen changing at the beat's own rate is not taken right at its
  // changes.
  void SetMaxFPS(int fps);
  // The size of every picture (even numbers; 0 x 0, the default, means the screen's size rounded
  // down to even). A screen of another shape is scaled to fit inside, centred, with black borders,
  // so nothing is distorted.
  void SetResolution(unsigned width, unsigned height);

  // Starts the capture thread; a capture already running goes on unchanged. Trouble reaching the
  // display arrives through the status callback, on the capture thread.
  void Start();
  // Stops and joins the capture thread; harmless when not running.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace screen_capture
}  // namespace voxa
