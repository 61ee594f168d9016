/*
 * Turns bus commands into at most one open camera and its pictures into bus messages. A switch
 * command stores the chosen camera and its size in cfg_; OpenCamera hands that to the library, and
 * CloseCamera undoes it. The library then calls I420Callback for each picture, which checks the
 * shape, copies the bytes and publishes the frame. While a camera is open, a timer task compares
 * the time of the last picture with the clock and reports a stall. mutex_ covers cfg_ and the
 * library calls, while the picture callback and the timer task take no lock and meet only in
 * atomics.
 */
#include "service/capture/capture_camera_service.h"

#include <chrono>
#include <string>

#include "app_log.h"
#include "application/application/application.h"
#include "application/component/accessors.h"
#include "application/component/timer.h"
#include "bus/common_error_msg.h"
#include "bus/report_texts.h"
#include "bus/topics.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/string/string_convert.h"

namespace {

using voxa::camera_capture::Resolution;

constexpr char kCheckTask[] = "I420CallbackCheckTask";
// A gap of exactly 5000 ms still passes. With a check every 500 ms, a stall is reported roughly 5
// to 5.5 s after the last picture.
constexpr int64_t kStallMs = 5000;
constexpr auto kCheckPeriod = std::chrono::milliseconds(500);
constexpr int kFps = 15;

// In order of preference, then the fallback; written by the constructor.
Resolution g_resolutions[4];

// Taken from the steady clock, so a change of the system time can neither fake a stall nor hide
// one.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

CaptureCameraService::CaptureCameraService() {
  voxa::SetVoxaCameraCaptureLogCallback(&MlogHappened);
  // The positions carry meaning: HandleSwitchCamera tries entries 0 to 2 from the largest down and
  // falls back to entry 3, and HandleGetCameraList ties each support flag to a fixed index.
  // Another order would mislabel the flags.
  g_resolutions[0] = {1920, 1080};
  g_resolutions[1] = {1280, 720};
  g_resolutions[2] = {800, 600};
  g_resolutions[3] = {320, 240};
  camera_ = std::make_shared<voxa::camera_capture::CameraCapture>();
  cfg_ = std::make_shared<CaptureVideoCfg>();
}

// The timer task is not removed here: it owns a reference to the service, so the destructor cannot
// run while the timer still holds it.
CaptureCameraService::~CaptureCameraService() { camera_->CloseCamera(); }

// Needs a service already owned by a shared_ptr, since shared_from_this fails without one; the
// constructor therefore could not subscribe.
void CaptureCameraService::Init() {
  auto self = shared_from_this();
  Bus::Subscribe(CMD_GET_CAMERA_LIST, self, &CaptureCameraService::HandleGetCameraList);
  Bus::Subscribe(CMD_SWITCH_CAMERA, self, &CaptureCameraService::HandleSwitchCamera);
  Bus::Subscribe(CMD_CAMERA_ENABLE, self, &CaptureCameraService::HandleCameraEnable);
  Bus::Subscribe(EVT_CAMERA_REMOVED, self, &CaptureCameraService::HandleCameraRemoved);
}

void CaptureCameraService::HandleGetCameraList(const std::shared_ptr<VideoCap>& cameras, std::nullptr_t) {
  Vorlan::MutexLock lock(mutex_);
  VideoCap list;
  for (const auto& camera : camera_->GetVideoCameras()) {
    const std::string name = Vorlan::WideToUtf8(camera.name);
    // The program's own virtual camera must not be offered as a source.
    if (Contains(name, "tavro") && Contains(name, "Virtual")) continue;
    VideoCapItem item;
    item.id = camera.id;
    item.name = camera.name;
    item.support800x600 = camera_->IsResolutionSupport(camera, g_resolutions[2]);
    item.support1280x720 = camera_->IsResolutionSupport(camera, g_resolutions[1]);
    item.support1920x1080 = camera_->IsResolutionSupport(camera, g_resolutions[0]);
    list.push_back(std::move(item));
  }
  *cameras = std::move(list);
}

// Stores the choice even while the camera is disabled; the next enable then opens it. The result
// is set to no error before any open is tried.
void CaptureCameraService::HandleSwitchCamera(const StartCameraCfg& choice,
                                              const std::shared_ptr<CommonErrorMsg>& result) {
  APP_LOG(1, "CaptureCameraService::HandleSwitchCamera") << "Start Camera Capture.";
  {
    Vorlan::MutexLock lock(mutex_);
    // The library's thread never outlives the service: the destructor closes the camera first.
    cfg_->config.callback = [this](uint8_t* data, unsigned size, int width, int height, int64_t a,
                                   int64_t b, void* c) {
      I420Callback(data, size, width, height, a, b, c);
    };
    cfg_->config.fps = kFps;
    cfg_->config.kind = 0;
    cfg_->camera.id = choice.id;
    cfg_->camera.name = choice.name;
    // The fallback of 320x240 is taken without asking the library. A camera that refuses 1920x1080
    // but supports 1280x720 stops the loop at i = 1 and never reaches 800x600.
    Resolution chosen = g_resolutions[3];
    for (int i = 0; i < 3; ++i) {
      if (camera_->IsResolutionSupport(cfg_->camera, g_resolutions[i])) {
        chosen = g_resolutions[i];
        break;
      }
    }
    cfg_->config.width = chosen.width;
    cfg_->config.height = chosen.height;
    // Whether the camera then opens is told only through EVT_CAPTURE_ERROR.
    *result = CommonErrorMsg();
  }
  // Called after the block has released mutex_, because OpenCamera and CloseCamera lock it
  // themselves.
  if (enabled_) OpenCamera();
}

// enabled_ holds what the front end asked for and opened_ what was achieved. They differ after a
// failed open or a removal.
void CaptureCameraService::HandleCameraEnable(bool enable, std::nullptr_t) {
  enabled_ = enable;
  if (enable) {
    OpenCamera();
  } else {
    CloseCamera();
  }
}

// Leaves enabled_ as it was, so choosing another camera after a removal opens it at once.
void CaptureCameraService::HandleCameraRemoved(std::nullptr_t, std::nullptr_t) { CloseCamera(); }

// Also serves as a reopen, as it closes first, before taking the lock that CloseCamera needs too.
// A failed open returns with opened_ false and no timer task running.
void CaptureCameraService::OpenCamera() {
  CloseCamera();
  Vorlan::MutexLock lock(mutex_);
  APP_LOG(1, "CaptureCameraService::OpenCamera") << "Start Camera Capture.";
  const auto result = camera_->OpenCamera(cfg_->camera, cfg_->config);
  if (result == voxa::camera_capture::kOpenInUse) {
    Bus::PublishAsync(EVT_CAPTURE_ERROR, MakeCommonErrorMsg(ErrorCode::kCameraInUse), nullptr);
    Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kCameraOpenInuse, Bus::Empty{});
    return;
  }
  if (result == voxa::camera_capture::kOpenFailed) {
    Bus::PublishAsync(EVT_CAPTURE_ERROR, MakeCommonErrorMsg(ErrorCode::kCameraOpenFailed), nullptr);
    Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kCameraOpenFailed, Bus::Empty{});
    return;
  }
  // Any result other than the two handled above counts as a successful open.
  Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kCameraOpenSuccess, Bus::Empty{});
  const std::string name = Vorlan::WideToUtf8(cfg_->camera.name);
  const std::string id = Vorlan::WideToUtf8(cfg_->camera.id);
  APP_LOG(1, "CaptureCameraService::OpenCamera") << "打开摄像头成功,名称:" << name << " | 路径:" << id;
  cfg_->opened = true;
  // Set before the timer task is added. Otherwise its first check would measure from the last
  // picture of an earlier run and could report a stall at once.
  last_frame_ms_ = NowMs();
  stall_reported_ = false;
  opened_ = true;
  auto self = shared_from_this();
  Vorlan::GetTimer()->AddTask(kCheckTask, [self] { self->I420CallbackCheckTask(); }, kCheckPeriod,
                              false, false);
  auto* config = ___GetGlobalApplication___()->GetConfig();
  config->SetBool("mediaDevice.inUseCamera.use", true);
  config->SetString("mediaDevice.inUseCamera.id", id);
  config->SetString("mediaDevice.inUseCamera.name", name);
}

// May be called with nothing open, as OpenCamera does on a first start; the configuration is then
// left alone.
void CaptureCameraService::CloseCamera() {
  APP_LOG(1, "CaptureCameraService::CloseCamera") << "Stop Camera Capture.";
  Vorlan::MutexLock lock(mutex_);
  camera_->CloseCamera();
  const bool was_open = cfg_->opened;
  cfg_->opened = false;
  opened_ = false;
  // The check takes no lock, so it cannot block on the mutex_ held here.
  Vorlan::GetTimer()->RemoveTask(kCheckTask);
  // A closed camera is not in use: its later removal is no one's concern. Id and name stay,
  // naming the camera opened last.
  if (was_open) ___GetGlobalApplication___()->GetConfig()->SetBool("mediaDevice.inUseCamera.use", false);
}

void CaptureCameraService::I420Callback(uint8_t* data, unsigned size, int width, int height,
                                        int64_t, int64_t, void*) {
  if (!data || size == 0) {
    APP_LOG(1, "CaptureCameraService::I420Callback") << "camera data is null";
    return;
  }
  // The encoder, the preview and the virtual camera each read width * height * 3 / 2 bytes.
  const bool shaped = width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 &&
                      static_cast<uint64_t>(size) == static_cast<uint64_t>(width) * height * 3 / 2;
  // A 1280x720 picture must have exactly 1280 * 720 * 3 / 2 = 1382400 bytes. A dropped picture
  // does not refresh last_frame_ms_, so a camera that sends only misshapen ones is reported as
  // stalled.
  if (!shaped) {
    if (!bad_size_logged_.exchange(true)) {
      APP_LOG(2, "CaptureCameraService::I420Callback")
          << "camera picture dropped: " << size << " bytes for " << width << "x" << height;
    }
    return;
  }
  // A good picture ends the run of bad ones, so the next bad one is logged again.
  bad_size_logged_ = false;
  auto frame = std::make_shared<VideoFrame>();
  frame->width = width;
  frame->height = height;
  frame->data = buffers_->Copy(data, size);
  last_frame_ms_ = NowMs();
  stall_reported_ = false;
  Bus::Publish(PREVIEW_FRAME_SIZE, width, height);
  Bus::Publish(MEDIA_CAMERA_I420, frame, nullptr);
}

void CaptureCameraService::I420CallbackCheckTask() {
  if (!opened_) return;
  const int64_t elapsed = NowMs() - last_frame_ms_;
  // A picture arriving between the two reads can make the difference negative, which counts as
  // fresh.
  if (elapsed < 0 || elapsed <= kStallMs) return;
  // One report per stall: the front end and the report service hear of it once, not twice a
  // second for as long as it lasts.
  if (stall_reported_.exchange(true)) return;
  // The camera stays open. If pictures resume, I420Callback clears stall_reported_ and a later gap
  // is reported anew.
  APP_LOG(2, "CaptureCameraService::I420CallbackCheckTask") << "camera capture timeout error(5s)";
  Bus::PublishAsync(EVT_CAPTURE_ERROR, MakeCommonErrorMsg(ErrorCode::kCameraCaptureError), nullptr);
  Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kCameraCaptureTimeout, Bus::Empty{});
}
