#pragma once
// The desktop: captures the screen while the front end shares it and publishes each picture on
// MEDIA_DESKTOP_I420. Enable and disable run on the publishing thread; pictures and status
// reports arrive on the capture library's thread.
#include <cstdint>
#include <memory>

#include "foundation/thread/thread_annotations.h"
#include "service/capture/frame_buffers.h"
#include "service/service_base.h"
#include "voxa_screen_capture/screen_capture.h"

class CaptureDesktopService : public ServiceBase,
                              public std::enable_shared_from_this<CaptureDesktopService> {
 public:
  CaptureDesktopService();
  ~CaptureDesktopService() override;
  void Init() override;

 private:
  void HandleDesktopEnable(bool enable, std::nullptr_t);
  void StartDesktop() EXCLUDES(mutex_);
  void StopDesktop() EXCLUDES(mutex_);
  void OnDeskDataCallback(uint8_t* data, unsigned size, int width, int height);
  void OnCaptureStatus(const voxa::screen_capture::CaptureStatus& status);

  Vorlan::Mutex mutex_;  // serialises start and stop
  std::shared_ptr<voxa::screen_capture::DesktopCapture> capture_ GUARDED_BY(mutex_);
  // The pictures' buffers, used again (any thread).
  const std::shared_ptr<FrameBuffers> buffers_ = FrameBuffers::Create(3);
};
