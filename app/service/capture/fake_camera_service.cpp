/*
 * Switches a 200 ms timer task that publishes the last drawn poster. The two enable handlers store
 * their flag and let UpdateFakeCamera decide from both flags, while the theme handler only
 * replaces the poster; poster_mutex_ guards the pointer between the two sides. Neither side waits
 * for the other: the task may run before a theme has come, and a later theme needs no restart of
 * the timer.
 */
#include "service/capture/fake_camera_service.h"

#include <chrono>
#include <string>

#include "app_log.h"
#include "bus/topics.h"
#include "foundation/thread/relative_timer.h"
#include "service/capture/poster_service.h"

namespace {

constexpr char kTask[] = "FakeCamera";
constexpr auto kPeriod = std::chrono::milliseconds(200);

}  // namespace

FakeCameraService::FakeCameraService()
    : poster_service_(std::make_shared<PosterService>()),
      timer_(std::make_shared<Vorlan::RelativeTimer>()) {
  timer_->SetName("fake_camera");
}

FakeCameraService::~FakeCameraService() = default;

void FakeCameraService::Init() {
  auto self = shared_from_this();
  Bus::Subscribe(CMD_LIVE_THEME, self, &FakeCameraService::HandleLiveTheme);
  Bus::Subscribe(CMD_DESKTOP_ENABLE, self, &FakeCameraService::HandleDesktopEnable);
  Bus::Subscribe(CMD_CAMERA_ENABLE, self, &FakeCameraService::HandleCameraEnable);
}

void FakeCameraService::HandleLiveTheme(const LiveTheme& theme, std::nullptr_t) {
  APP_LOG(0, "FakeCameraService::HandleLiveTheme") << "HandleLiveTheme";
  const std::string title = theme.liveTitle + "直播中";
  const std::string presenter = "主讲人：" + theme.userName;
  // Drawn before the lock is taken, so the timer task can go on with the old poster meanwhile.
  auto poster = poster_service_->CreatePoster(title, presenter);
  Vorlan::MutexLock lock(poster_mutex_);
  poster_ = std::move(poster);
}

void FakeCameraService::HandleDesktopEnable(bool enable, std::nullptr_t) {
  desktop_ = enable;
  UpdateFakeCamera();
}

void FakeCameraService::HandleCameraEnable(bool enable, std::nullptr_t) {
  camera_ = enable;
  UpdateFakeCamera();
}

void FakeCameraService::UpdateFakeCamera() {
  if (!desktop_ && !camera_) {
    StartFakeCamera();
  } else {
    timer_->Cancel(kTask);
  }
}

void FakeCameraService::StartFakeCamera() {
  // A further command with both sources off starts the task afresh under the same name instead of
  // adding a second one.
  timer_->Cancel(kTask);
  APP_LOG(1, "FakeCameraService::StartFakeCamera") << "start create fake camera image~";
  // The timer must not keep the service alive: the service owns the timer.
  std::weak_ptr<FakeCameraService> weak = weak_from_this();
  timer_->Schedule(kTask, [weak] {
    if (auto self = weak.lock()) self->CreateFakeCameraImage();
  }, kPeriod, false, false);
}

void FakeCameraService::CreateFakeCameraImage() {
  std::shared_ptr<VideoFrame> poster;
  {
    // Only the pointer is copied under the lock; publishing happens after it, so a slow subscriber
    // does not hold up a new theme.
    Vorlan::MutexLock lock(poster_mutex_);
    poster = poster_;
  }
  if (!poster) return;
  APP_LOG(0, "FakeCameraService::CreateFakeCameraImage") << "Creating a fake camera image.";
  Bus::Publish(MEDIA_POSTER_I420, poster, nullptr);
}
