/*
 * Turns enable commands into a running or stopped preview. The enable handlers store a flag and
 * queue a start or stop; the preview thread takes these one by one, and a start asks the view for
 * its handle, has the window shown and creates the renderer that HandleCameraYuv feeds. Three
 * mutexes guard the queue, the answer counters and the renderer. They are never nested, and none
 * is held while the view is asked for something, so the view may answer from inside the Publish
 * call.
 */
#include "service/device/camera_preview_service.h"

#include <chrono>

#include "app_log.h"
#include "bus/topics.h"
#include "voxa_render/video_render.h"

CameraPreviewService::~CameraPreviewService() {
  {
    std::lock_guard<std::mutex> lock(wantedMutex_);
    // Set under the mutex, so the thread cannot miss the wake-up between testing its condition and
    // going to sleep.
    ending_ = true;
  }
  wantedChanged_.notify_all();
  if (previewThread_.joinable() && previewThread_.get_id() != std::this_thread::get_id())
    previewThread_.join();
  else if (previewThread_.joinable())
    previewThread_.detach();
}

void CameraPreviewService::Init() {
  auto self = shared_from_this();
  Bus::Subscribe(MEDIA_CAMERA_I420, [self](const std::shared_ptr<VideoFrame>& frame, std::nullptr_t) {
    self->HandleCameraYuv(frame);
  });
  Bus::Subscribe(PREVIEW_HWND_READY, [self](std::nullptr_t, std::nullptr_t) { self->HandleHwndReady(); });
  Bus::Subscribe(PREVIEW_WINDOW_SHOWN, [self](std::nullptr_t, std::nullptr_t) { self->HandleWindowShown(); });
  Bus::Subscribe(PREVIEW_FRAME_SIZE, [self](int w, int h) { self->HandleFrameSize(w, h); });
  Bus::Subscribe(CMD_DESKTOP_ENABLE, [self](bool on, std::nullptr_t) { self->HandleDesktopEnable(on); });
  Bus::Subscribe(CMD_CAMERA_ENABLE, [self](bool on, std::nullptr_t) { self->HandleCameraEnable(on); });
  // The thread uses `this` only; the destructor ends it.
  previewThread_ = std::thread([this] { RunPreviewThread(); });
}

void CameraPreviewService::HandleCameraYuv(const std::shared_ptr<VideoFrame>& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!rendering_ || !renderer_ || !frame || !frame->data) return;
  // Pushed under the lock, so a stop cannot drop the renderer in the middle of a picture.
  renderer_->PushI420Data(reinterpret_cast<const uint8_t*>(frame->data->data()),
                          static_cast<unsigned>(frame->data->size()), frame->width, frame->height, 0);
}

void CameraPreviewService::HandleHwndReady() {
  {
    std::lock_guard<std::mutex> lock(answerMutex_);
    ++hwndAnswered_;
  }
  answerChanged_.notify_all();
}

void CameraPreviewService::HandleWindowShown() {
  {
    std::lock_guard<std::mutex> lock(answerMutex_);
    ++shownAnswered_;
  }
  answerChanged_.notify_all();
}

void CameraPreviewService::HandleFrameSize(int width, int height) {
  // Only kept for the next start; a window already shown is not resized from here.
  frameWidth_ = width;
  frameHeight_ = height;
}

void CameraPreviewService::HandleDesktopEnable(bool on) {
  desktopOn_ = on;
  UpdatePreview();
}

void CameraPreviewService::HandleCameraEnable(bool on) {
  cameraOn_ = on;
  UpdatePreview();
}

void CameraPreviewService::UpdatePreview() {
  {
    std::lock_guard<std::mutex> lock(wantedMutex_);
    // Both flags are read under the lock, after the caller has stored its own, so with two
    // commands at once the last entry queued sees both changes. From both off, desktop on queues
    // kStop, as the camera is still off, and camera on then queues kStart.
    wanted_.push_back(desktopOn_ && cameraOn_ ? Wanted::kStart : Wanted::kStop);
  }
  wantedChanged_.notify_all();
}

void CameraPreviewService::RunPreviewThread() {
  for (;;) {
    Wanted next;
    {
      std::unique_lock<std::mutex> lock(wantedMutex_);
      wantedChanged_.wait(lock, [this] { return ending_ || !wanted_.empty(); });
      // Tested before the queue, so commands still waiting at the end are dropped. A start under
      // way is finished first, and the destructor's join can take about 10 s if the view answers
      // neither request.
      if (ending_) return;
      next = wanted_.front();
      wanted_.pop_front();
    }
    if (next == Wanted::kStart)
      StartPreview();
    else
      StopPreview();
  }
}

bool CameraPreviewService::AwaitAnswer(const uint64_t& answered, uint64_t asked) {
  std::unique_lock<std::mutex> lock(answerMutex_);
  // The counter comes in by reference and is read again at each wake-up. With request 2 pending, a
  // late answer to request 1 makes it 1, and 1 >= 2 keeps waiting.
  return answerChanged_.wait_for(lock, std::chrono::seconds(5), [&] { return answered >= asked; });
}

void CameraPreviewService::StartPreview() {
  APP_LOG(1, "CameraPreviewService::StartPreview") << "StartPreview";
  uint64_t asked;
  {
    std::lock_guard<std::mutex> lock(answerMutex_);
    asked = ++hwndAsked_;
  }
  Bus::Publish(PREVIEW_GET_HWND, &windowHandle_, nullptr);
  const bool haveHandle = AwaitAnswer(hwndAnswered_, asked);
  // After a timeout the view may still write the field, so it is not read then.
  const unsigned int handle = haveHandle ? windowHandle_ : 0;
  APP_LOG(1, "CameraPreviewService::StartPreview") << "Get window hwnd:" << handle;

  {
    std::lock_guard<std::mutex> lock(answerMutex_);
    asked = ++shownAsked_;
  }
  Bus::Publish(PREVIEW_SHOW_WINDOW, frameWidth_.load(), frameHeight_.load());
  // The result is not used: with a known handle the renderer is created even if the window has not
  // confirmed in time.
  AwaitAnswer(shownAnswered_, asked);

  // Taken only after both waits, so the camera's thread is not blocked during the handshake.
  std::lock_guard<std::mutex> lock(mutex_);
  // No answer means no window: a renderer on handle 0 would draw nowhere.
  renderer_ = handle ? std::shared_ptr<voxa::render::VideoRender>(
                           voxa::render::VideoRender::Create(reinterpret_cast<void*>(uintptr_t{handle})))
                     : nullptr;
  rendering_ = renderer_ != nullptr;
  if (rendering_) {
    APP_LOG(1, "CameraPreviewService::StartPreview") << "create d3d render success.";
  } else {
    APP_LOG(2, "CameraPreviewService::StartPreview") << "create d3d render failed.";
    Bus::PublishAsync(EVT_CAPTURE_ERROR, MakeCommonErrorMsg(ErrorCode::kPreviewFailed), nullptr);
  }
}

void CameraPreviewService::StopPreview() {
  APP_LOG(1, "CameraPreviewService::StopPreview") << "StopPreview";
  // Hiding awaits no answer. A stop with nothing running still sends this, and the reset below
  // then does nothing.
  Bus::Publish(PREVIEW_HIDE_WINDOW, nullptr, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  renderer_.reset();
  rendering_ = false;
}
