/*
 * Turns device notifications into refreshed microphone and camera lists on the bus, and ends the
 * process when told to. A notification passes through an adapter that delays it on the timer; the
 * delayed callback then asks the bus for both lists and publishes them as one JSON object.
 * Removals take a second delay and are then checked against the configuration's record of the
 * devices in use. The exit path is separate: an atomic flag admits one caller, which may run an
 * update's setup for a limited time before terminating. Init must run on an object already owned
 * by a shared_ptr.
 */
#include "service/device/windows_device_service.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <json/value.h>

#include "app_components.h"
#include "app_log.h"
#include "application/application/application.h"
#include "application/component/accessors.h"
#include "application/component/timer.h"
#include "application/component/update.h"
#include "application_base/log/log_line.h"
#include "bus/topics.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/string/string_convert.h"
#include "platform/os/terminate.h"
#include "window_msg_notify.h"

namespace {

// Neither pointer is tested, so the application and its configuration must exist before a method
// here reads a setting.
Vorlan::LayeredConfiguration& Config() { return *___GetGlobalApplication___()->GetConfig(); }

// The device in use as the capture service recorded it, or nothing when none is.
struct InUse {
  bool use = false;
  std::wstring id;
  std::wstring name;
};

// Joins the prefix to each key, so "mediaDevice.inUseMic" reads "mediaDevice.inUseMic.use" and its
// siblings. Missing keys give a device not in use. The id is widened because the capture lists
// hold wide strings and Listed compares the two directly.
InUse ReadInUse(const std::string& prefix) {
  auto& config = Config();
  InUse device;
  device.use = config.GetBool(prefix + ".use", false);
  device.id = Vorlan::Utf8ToWide(config.GetString(prefix + ".id", ""));
  device.name = Vorlan::Utf8ToWide(config.GetString(prefix + ".name", ""));
  return device;
}

// By id alone: the front end may name a device otherwise than the list does.
template <typename List>
bool Listed(const List& list, const InUse& device) {
  for (const auto& item : list) {
    if (item.id == device.id) return true;
  }
  return false;
}

// The removal refresh's own task, apart from the debounce's: a later removal restarts the
// debounce but does not cancel a refresh already due.
constexpr char kRemoveRefreshTask[] = "OnDeviceRemoveRefresh";
// Lets a removal settle before the lists are read again.
constexpr auto kRemoveSettle = std::chrono::milliseconds(1000);

}  // namespace

WindowsDeviceService::WindowsDeviceService() { Vorlan::SetLogSink(&MlogHappened); }

WindowsDeviceService::~WindowsDeviceService() { WindowMsgNotify::Instance().Stop(); }

void WindowsDeviceService::Init() {
  Vorlan::SetLogSink(&MlogHappened);
  // The callbacks below share ownership, so the service lives as long as they are held. This
  // cannot move to the constructor, where no shared_ptr owns the object yet.
  auto self = shared_from_this();
  auto& notify = WindowMsgNotify::Instance();
  notify.RegisterDeviceInsertCallback([self](const std::string& name) { self->OnDeviceAddCallbackAdapter(name); });
  notify.RegisterDeviceRemoveCallback([self](const std::string& name) { self->OnDeviceRemoveCallbackAdapter(name); });
  notify.RegisterDisplayChangeCallback([self](int w, int h) { self->OnDisplayChangeCallback(w, h); });
  // Started after the registrations, so the first notification already finds its callbacks.
  notify.Start();
  // Generic parameters let one handler serve both topics, whatever payload each carries.
  auto exit = [self](const auto&, const auto&) { self->HandleExitAPP(); };
  Bus::Subscribe(CMD_EXIT_APP, exit);
  Bus::Subscribe(EVT_HEARTBEAT_TIMEOUT, exit);
}

void WindowsDeviceService::OnDeviceAddCallbackAdapter(const std::string& name) {
  auto* timer = Vorlan::GetTimer();
  if (!timer) return;
  // Dropping the pending task restarts the delay: arrivals at 0, 400 and 900 ms give one refresh
  // at about 1900 ms, logged with the last name alone.
  timer->RemoveTask("OnDeviceAddCallbackAdapter");
  auto self = shared_from_this();
  timer->AddTask("OnDeviceAddCallbackAdapter", [self, name] { self->OnDeviceAddCallback(name); },
                 std::chrono::seconds(1), true, false);
}

void WindowsDeviceService::OnDeviceRemoveCallbackAdapter(const std::string& name) {
  auto* timer = Vorlan::GetTimer();
  if (!timer) return;
  // The task name differs from the arrival's, so unplugging and replugging within a second cancels
  // neither refresh.
  timer->RemoveTask("OnDeviceRemoveCallbackAdapter");
  auto self = shared_from_this();
  timer->AddTask("OnDeviceRemoveCallbackAdapter", [self, name] { self->OnDeviceRemoveCallback(name); },
                 std::chrono::seconds(1), true, false);
}

void WindowsDeviceService::OnDisplayChangeCallback(int width, int height) {
  APP_LOG(1, "WindowsDeviceService::OnDisplayChangeCallback")
      << "Display change:" << width << " | " << height;
}

void WindowsDeviceService::RefreshDeviceLists(bool* cameraListed, bool* micListed) {
  APP_LOG(1, "WindowsDeviceService::RefreshDeviceLists") << "get audio devices begin";
  auto microphones = std::make_shared<AudioCap>();
  // The handler fills the shared list, which is read straight after this call, so it must be done
  // before Publish returns. A list left empty counts as holding no device.
  Bus::Publish(CMD_GET_MIC_LIST, microphones, nullptr);
  APP_LOG(1, "WindowsDeviceService::RefreshDeviceLists")
      << "get audio devices end, size: " << microphones->size();
  APP_LOG(1, "WindowsDeviceService::RefreshDeviceLists") << "get video devices begin";
  auto cameras = std::make_shared<VideoCap>();
  Bus::Publish(CMD_GET_CAMERA_LIST, cameras, nullptr);
  APP_LOG(1, "WindowsDeviceService::RefreshDeviceLists")
      << "get video devices end, size: " << cameras->size();

  Json::Value lists(Json::objectValue);
  // Set before the loops so that a machine without devices still yields an empty array rather than
  // a missing member.
  lists["micList"] = Json::Value(Json::arrayValue);
  lists["cameraList"] = Json::Value(Json::arrayValue);
  for (const auto& mic : *microphones) {
    Json::Value entry(Json::objectValue);
    entry["id"] = Vorlan::WideToUtf8(mic.id);
    entry["name"] = Vorlan::WideToUtf8(mic.name);
    lists["micList"].append(entry);
  }
  for (const auto& camera : *cameras) {
    Json::Value entry(Json::objectValue);
    entry["id"] = Vorlan::WideToUtf8(camera.id);
    entry["name"] = Vorlan::WideToUtf8(camera.name);
    lists["cameraList"].append(entry);
  }
  Bus::PublishAsync(EVT_DEVICE_LIST_CHANGED, lists, nullptr);
  // Null means the caller does not ask, as on an arrival. The check uses the same lists that were
  // just published, so the front end and the removal logic judge by one reading.
  if (cameraListed) *cameraListed = Listed(*cameras, ReadInUse("mediaDevice.inUseCamera"));
  if (micListed) *micListed = Listed(*microphones, ReadInUse("mediaDevice.inUseMic"));
}

void WindowsDeviceService::OnDeviceAddCallback(const std::string& name) {
  APP_LOG(1, "WindowsDeviceService::OnDeviceAddCallback") << "Device Add, Name:" << name;
  RefreshDeviceLists(nullptr, nullptr);
}

void WindowsDeviceService::OnDeviceRemoveCallback(const std::string& name) {
  APP_LOG(1, "WindowsDeviceService::OnDeviceRemoveCallback") << "Device Remove, Name:" << name;
  // Scheduled, not slept: the timer thread runs every other relative task of the process.
  auto* timer = Vorlan::GetTimer();
  if (!timer) return;
  auto self = shared_from_this();
  // This delay adds to the debounce: a single removal at 0 ms reaches OnDeviceRemoveCallback at
  // about 1000 ms and CheckRemovedDevices at about 2000 ms.
  timer->AddTask(kRemoveRefreshTask, [self] { self->CheckRemovedDevices(); }, kRemoveSettle, true,
                 false);
}

void WindowsDeviceService::CheckRemovedDevices() {
  bool cameraListed = true;
  bool micListed = true;
  RefreshDeviceLists(&cameraListed, &micListed);

  const InUse camera = ReadInUse("mediaDevice.inUseCamera");
  // Both tests are needed: the listing compares ids alone, so it can also be false while no camera
  // is in use.
  if (camera.use && !cameraListed) {
    APP_LOG(1, "WindowsDeviceService::OnDeviceRemoveCallback")
        << "in use camera remove.name:" << Vorlan::WideToUtf8(camera.name)
        << " | id:" << Vorlan::WideToUtf8(camera.id);
    // The switch-off goes out first, then the removal event, and the error message is queued last.
    // The microphone below keeps the same order.
    Bus::Publish(CMD_CAMERA_ENABLE, false, nullptr);
    Bus::Publish(EVT_CAMERA_REMOVED, nullptr, nullptr);
    Bus::PublishAsync(EVT_CAPTURE_ERROR, MakeCommonErrorMsg(ErrorCode::kCameraRemoved), nullptr);
  }
  const InUse mic = ReadInUse("mediaDevice.inUseMic");
  if (mic.use && !micListed) {
    APP_LOG(1, "WindowsDeviceService::OnDeviceRemoveCallback")
        << "in use mic remove.name:" << Vorlan::WideToUtf8(mic.name)
        << " | id:" << Vorlan::WideToUtf8(mic.id);
    Bus::Publish(CMD_MICROPHONE_ENABLE, false, nullptr);
    Bus::Publish(EVT_MICROPHONE_REMOVED, nullptr, nullptr);
    Bus::PublishAsync(EVT_CAPTURE_ERROR, MakeCommonErrorMsg(ErrorCode::kMicrophoneRemoved), nullptr);
  }
}

namespace {

// The installer must not keep the process alive: without a front end no heartbeat check runs any
// more, and the live may still be streaming. Past the limit the process ends all the same.
constexpr auto kSetupLimit = std::chrono::seconds(60);

void RunUpdateSetup(Vorlan::Component::Update* update, const std::string& name) {
  // Held by shared_ptr because after a time-out this function returns while the detached thread
  // may still lock the mutex and set the flag; locals on this stack would be gone by then.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([update, name, shared] {
    // Runs before the lock is taken. Holding the mutex through Setup would keep wait_for from
    // reacquiring it at the limit, and the time-out would not take effect.
    update->Setup(name, true, "");
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->finished = true;
    shared->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mutex);
  // The predicate covers a Setup that finished before the wait began, whose notification nobody
  // heard, as well as spurious wake-ups.
  if (!shared->done.wait_for(lock, kSetupLimit, [&] { return shared->finished; })) {
    APP_LOG(2, "WindowsDeviceService::HandleExitAPP")
        << "update setup did not return within " << kSetupLimit.count() << " s";
  }
}

}  // namespace

void WindowsDeviceService::HandleExitAPP() {
  // Setting and testing in one step lets just one of two simultaneous callers see false; a
  // separate load and store could let both start the setup. The flag is not reset.
  if (exiting_.exchange(true)) return;  // the first trigger is already ending the process
  auto& config = Config();
  if (!config.GetBool("app.haveupdate", false)) {
    APP_LOG(1, "WindowsDeviceService::HandleExitAPP") << "not have update,only exit.";
  } else {
    const std::string name = config.GetString("app.updatename", "");
    APP_LOG(1, "WindowsDeviceService::HandleExitAPP") << "have update,excute and exit.name:" << name;
    // Without an update component the setup is skipped, and the process still ends below, as it
    // does after a time-out.
    if (Vorlan::Component::Update* update = GetUpdate()) RunUpdateSetup(update, name);
  }
  APP_LOG(1, "WindowsDeviceService::HandleExitAPP") << "exit!!!! TerminateProcess";
  Platform::TerminateCurrentProcess(0);
}
