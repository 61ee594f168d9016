#pragma once
// The still-picture source: once the front end has sent the live theme, publishes the poster on
// MEDIA_POSTER_I420 every 200 ms for as long as desktop and camera are both off. Flag and theme
// handlers run on their publishers' threads, the publications on the timer thread
// "fake_camera-Timer".
#include <atomic>
#include <memory>

#include "bus/records.h"
#include "foundation/thread/thread_annotations.h"
#include "service/service_base.h"

namespace Vorlan {
class RelativeTimer;
}
class PosterService;

class FakeCameraService : public ServiceBase, public std::enable_shared_from_this<FakeCameraService> {
 public:
  FakeCameraService();
  ~FakeCameraService() override;
  void Init() override;

 private:
  void HandleLiveTheme(const LiveTheme& theme, std::nullptr_t);
  void HandleDesktopEnable(bool enable, std::nullptr_t);
  void HandleCameraEnable(bool enable, std::nullptr_t);
  void UpdateFakeCamera();
  void StartFakeCamera();
  void CreateFakeCameraImage();

  std::shared_ptr<PosterService> poster_service_;
  std::shared_ptr<Vorlan::RelativeTimer> timer_;
  Vorlan::Mutex poster_mutex_;
  std::shared_ptr<VideoFrame> poster_ GUARDED_BY(poster_mutex_);
  std::atomic<bool> desktop_{false};
  std::atomic<bool> camera_{false};
};
