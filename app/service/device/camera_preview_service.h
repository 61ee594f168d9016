#pragma once
// Shows the camera in the preview window while the desktop and the camera are both on. The
// window comes from the camera preview view through a handshake on the bus (ask for its handle,
// ask it to show itself, each answer awaited at most 5 s); every camera picture is then drawn into
// it by the renderer.
//
// Threads: enable commands only record the wanted state; the handshake runs on the service's own
// preview thread, so no publisher (a pool worker, the device service's timer) waits on the view.
// Starts and stops run one after another in the order of the commands. The view answers each
// request once and in order, so the n-th answer belongs to the n-th request: a late answer to an
// earlier start never satisfies a later one. Pictures arrive on the camera's thread and are drawn
// under the renderer's lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "bus/records.h"
#include "service/service_base.h"

namespace voxa {
namespace render {
class VideoRender;
}
}  // namespace voxa

class CameraPreviewService : public ServiceBase,
                             public std::enable_shared_from_this<CameraPreviewService> {
 public:
  CameraPreviewService() = default;
  ~CameraPreviewService() override;
  void Init() override;

  void HandleCameraYuv(const std::shared_ptr<VideoFrame>& frame);
  void HandleHwndReady();
  void HandleWindowShown();
  void HandleFrameSize(int width, int height);
  void HandleDesktopEnable(bool on);
  void HandleCameraEnable(bool on);

 private:
  enum class Wanted { kNothing, kStart, kStop };

  void UpdatePreview();
  void StartPreview();
  void StopPreview();
  void RunPreviewThread();
  // Waits at most 5 s until `answered` reaches `asked`.
  bool AwaitAnswer(const uint64_t& answered, uint64_t asked);

  std::mutex mutex_;
  std::shared_ptr<voxa::render::VideoRender> renderer_;  // guarded by mutex_
  bool rendering_ = false;                               // guarded by mutex_

  // The field the view writes its window handle into; read only after the view's answer.
  unsigned int windowHandle_ = 0;
  std::atomic<int> frameWidth_{320};
  std::atomic<int> frameHeight_{240};
  std::atomic<bool> desktopOn_{false};
  std::atomic<bool> cameraOn_{false};

  std::mutex answerMutex_;
  std::condition_variable answerChanged_;
  uint64_t hwndAsked_ = 0;       // guarded by answerMutex_
  uint64_t hwndAnswered_ = 0;    // guarded by answerMutex_
  uint64_t shownAsked_ = 0;      // guarded by answerMutex_
  uint64_t shownAnswered_ = 0;   // guarded by answerMutex_

  std::mutex wantedMutex_;
  std::condition_variable wantedChanged_;
  std::deque<Wanted> wanted_;  // guarded by wantedMutex_
  bool ending_ = false;        // guarded by wantedMutex_
  std::thread previewThread_;
};
