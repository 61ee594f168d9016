#pragma once
// The camera: lists the cameras for the front end, keeps the chosen one with the best size it
// offers, opens and closes it on command, publishes each picture as a VideoFrame, and reports a
// camera that stops delivering. Handlers run on their publishers' threads; pictures arrive on the
// camera library's thread and the watchdog runs on the TimerSystem's relative thread.
#include <atomic>
#include <cstdint>
#include <memory>

#include "bus/records.h"
#include "foundation/thread/thread_annotations.h"
#include "service/capture/frame_buffers.h"
#include "service/service_base.h"
#include "voxa_camera_capture/camera_capture.h"

class CommonErrorMsg;

// What one open uses: the chosen camera and the library's configuration. One per service.
struct CaptureVideoCfg {
  bool opened = false;  // guarded by the service's mutex
  voxa::camera_capture::CameraConfig config;
  voxa::camera_capture::Camera camera;
};

class CaptureCameraService : public ServiceBase,
                             public std::enable_shared_from_this<CaptureCameraService> {
 public:
  CaptureCameraService();
  ~CaptureCameraService() override;
  void Init() override;

 private:
  void HandleGetCameraList(const std::shared_ptr<VideoCap>& cameras, std::nullptr_t);
  void HandleSwitchCamera(const StartCameraCfg& choice, const std::shared_ptr<CommonErrorMsg>& result);
  void HandleCameraEnable(bool enable, std::nullptr_t);
  void HandleCameraRemoved(std::nullptr_t, std::nullptr_t);

  void OpenCamera() EXCLUDES(mutex_);
  void CloseCamera() EXCLUDES(mutex_);
  void I420Callback(uint8_t* data, unsigned size, int width, int height, int64_t, int64_t, void*);
  void I420CallbackCheckTask();

  Vorlan::Mutex mutex_;  // serialises listing, switching, opening and closing
  std::shared_ptr<voxa::camera_capture::CameraCapture> camera_;  // used under mutex_
  std::atomic<int64_t> last_frame_ms_{0};  // steady clock; at the last picture and at each open
  std::shared_ptr<CaptureVideoCfg> cfg_;  // written under mutex_
  std::atomic<bool> enabled_{false};
  std::atomic<bool> opened_{false};         // cfg_->opened, for the watchdog's lock-free read
  std::atomic<bool> stall_reported_{false};  // this stall has been reported
  std::atomic<bool> bad_size_logged_{false};  // this run of misshapen pictures has been logged
  // The pictures' buffers, used again (any thread).
  const std::shared_ptr<FrameBuffers> buffers_ = FrameBuffers::Create(3);
};
