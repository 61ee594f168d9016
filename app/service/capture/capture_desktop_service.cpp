/*
 * Runs one screen capture session at a time, switched on and off by a bus command. Each start
 * builds and configures a new capture object, whose callbacks copy pictures into frames for the
 * bus and report its status calls. mutex_ guards the pointer to the session; the callbacks do not
 * take it.
 */
#include "service/capture/capture_desktop_service.h"

#include <string>

#include "app_log.h"
#include "bus/report_texts.h"
#include "bus/topics.h"

namespace {

constexpr int kMaxFps = 25;
constexpr unsigned kWidth = 1920;
constexpr unsigned kHeight = 1080;

}  // namespace

CaptureDesktopService::CaptureDesktopService() {
  voxa::SetVoxaScreenCaptureLogCallback(&MlogHappened);
}

CaptureDesktopService::~CaptureDesktopService() { StopDesktop(); }

void CaptureDesktopService::Init() {
  Bus::Subscribe(CMD_DESKTOP_ENABLE, shared_from_this(), &CaptureDesktopService::HandleDesktopEnable);
}

void CaptureDesktopService::HandleDesktopEnable(bool enable, std::nullptr_t) {
  if (enable) {
    StartDesktop();
  } else {
    StopDesktop();
  }
}

void CaptureDesktopService::StartDesktop() {
  APP_LOG(1, "CaptureDesktopService::StartDesktop") << "Start Desktop Capture.";
  // Comes before the lock because StopDesktop takes mutex_ itself. A second enable thus replaces
  // the running session.
  StopDesktop();
  Vorlan::MutexLock lock(mutex_);
  capture_ = std::make_shared<voxa::screen_capture::DesktopCapture>(
      voxa::screen_capture::kImageI420, nullptr);
  // The callbacks own the service while the service owns capture_, so each keeps the other alive
  // until StopDesktop lets capture_ go.
  auto self = shared_from_this();
  capture_->SetDataCallback([self](uint8_t* data, unsigned size, int width, int height) {
    self->OnDeskDataCallback(data, size, width, height);
  });
  capture_->SetStatusCallback([self](const voxa::screen_capture::CaptureStatus& status) {
    self->OnCaptureStatus(status);
  });
  capture_->SetMaxFPS(kMaxFps);
  capture_->SetResolution(kWidth, kHeight);
  // Started last, so the first picture already finds the callbacks, the rate limit and the size in
  // place.
  capture_->Start();
}

// Does nothing without a session, so the destructor and StartDesktop can call it unconditionally.
void CaptureDesktopService::StopDesktop() {
  APP_LOG(1, "CaptureDesktopService::StopDesktop") << "Stop Desktop Capture.";
  std::shared_ptr<voxa::screen_capture::DesktopCapture> capture;
  {
    Vorlan::MutexLock lock(mutex_);
    if (!capture_) return;
    capture_->Stop();
    capture.swap(capture_);
  }
  // Released outside the lock: its callbacks may hold the last reference to this service.
}

void CaptureDesktopService::OnDeskDataCallback(uint8_t* data, unsigned size, int width, int height) {
  if (!data || size == 0) {
    APP_LOG(1, "CaptureDesktopService::OnDeskDataCallback") << "desktop data is null";
    return;
  }
  auto frame = std::make_shared<VideoFrame>();
  frame->width = width;
  frame->height = height;
  frame->data = buffers_->Copy(data, size);
  Bus::Publish(MEDIA_DESKTOP_I420, frame, nullptr);
}

void CaptureDesktopService::OnCaptureStatus(const voxa::screen_capture::CaptureStatus&) {
  // The status value is not read: each call is logged and reported as a timeout.
  APP_LOG(2, "CaptureDesktopService::OnCaptureStatus") << "desktop yuv timeout";
  Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kCaptureDesktopTimeout, Bus::Empty{});
}
