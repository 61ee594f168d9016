/*
 * Captures the chosen microphone on command and publishes each block of sound on the bus. Opening
 * and closing are serialised by open_mutex_, which is taken before mutex_; the latter covers the
 * stored choice and the device listing. When a start fails and the sound server does not answer, a
 * waiter later queues a reopen, and generation_ makes that reopen void if a close came in between.
 * While the microphone is open, a timer task watches the time of the last block and reports a
 * stall.
 */
#include "service/capture/capture_mic_sound_service.h"

#include <chrono>
#include <functional>

#include "app_log.h"
#include "application/component/accessors.h"
#include "application/component/thread_pool.h"
#include "application/component/timer.h"
#include "bus/report_texts.h"
#include "bus/topics.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/string/string_convert.h"
#include "foundation/thread/steady_clock.h"

namespace {

constexpr char kCheckTask[] = "PcmCallbackCheckTask";
constexpr auto kCheckInterval = std::chrono::milliseconds(100);
constexpr int64_t kStallMs = 5000;
constexpr unsigned long kCaptureMode = 2;
// How often a microphone whose sound server did not answer tries again: from soon to every 2 s.
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{2000};
// The question is asked with open_mutex_ held, so a disable or a removal may have to wait for it.
constexpr std::chrono::milliseconds kAnswerLimit{500};

int64_t NowMs() { return Vorlan::SteadyNowNs() / 1000000; }

// Gives null when there is no application, so callers test the result before writing.
Vorlan::LayeredConfiguration* Config() {
  Vorlan::Application* application = ___GetGlobalApplication___();
  return application ? application->GetConfig() : nullptr;
}

}  // namespace

CaptureMicSoundService::CaptureMicSoundService() {
  voxa::SetVoxaAudioCaptureLogCallback(&MlogHappened);
}

CaptureMicSoundService::~CaptureMicSoundService() {
  // capture_ is made in Init, so a service that was never initialised has none to stop.
  if (capture_) capture_->Stop();
}

void CaptureMicSoundService::Init() {
  using namespace std::placeholders;
  capture_ = std::make_shared<voxa::audio_capture::MicrophoneCapture>();
  // The capture thread never outlives the service: the destructor stops it first.
  capture_->RegisterDataCallback(std::bind(&CaptureMicSoundService::PcmCallback, this, _1, _2, _3, _4, _5));
  enumerate_ = std::make_shared<voxa::audio_capture::AudioDeviceEnumerate>(
      voxa::audio_capture::Microphone);
  auto self = shared_from_this();
  // Subscribed last, because the handlers use capture_ and enumerate_ without a null check and may
  // run as soon as they are known to the bus.
  Bus::Subscribe(CMD_GET_MIC_LIST, self, &CaptureMicSoundService::HandleGetMicList);
  Bus::Subscribe(CMD_SWITCH_MICROPHONE, self, &CaptureMicSoundService::HandleSwitchMic);
  Bus::Subscribe(CMD_MICROPHONE_ENABLE, self, &CaptureMicSoundService::HandleMicEnable);
  Bus::Subscribe(EVT_MICROPHONE_REMOVED, self, &CaptureMicSoundService::HandleMicRemoved);
}

void CaptureMicSoundService::HandleGetMicList(const std::shared_ptr<AudioCap>& list,
                                              std::nullptr_t) {
  Vorlan::MutexLock lock(mutex_);
  AudioCap found;
  for (const auto& device : enumerate_->GetDeviceInfoCollection()) {
    const std::string name = Vorlan::WideToUtf8(device.name);
    // The program's own virtual microphone is never offered.
    if (name.find("tavro") != std::string::npos && name.find("Virtual") != std::string::npos) {
      continue;
    }
    found.push_back({device.id, device.name});
  }
  if (list) *list = std::move(found);
}

void CaptureMicSoundService::HandleSwitchMic(const AudioDevice& device,
                                             const std::shared_ptr<CommonErrorMsg>& result) {
  {
    Vorlan::MutexLock lock(mutex_);
    chosen_name_ = device.name;
    chosen_id_ = device.id;
    // Tells only that the choice was stored. A failed open is announced through EVT_CAPTURE_ERROR.
    if (result) {
      result->code = 0;
      result->title.clear();
      result->detail.clear();
    }
  }
  // mutex_ is released by now: OpenMicphone takes open_mutex_ first and then mutex_, and calling
  // it under mutex_ would deadlock.
  if (enabled_.load()) OpenMicphone();
}

void CaptureMicSoundService::HandleMicEnable(bool enable, std::nullptr_t) {
  // Stored before waiting for open_mutex_, so an open that is queued on that lock sees a disable
  // and gives up.
  enabled_.store(enable);
  if (enable) {
    OpenMicphone();
  } else {
    Vorlan::MutexLock open(open_mutex_);
    CloseMicphone();
  }
}

void CaptureMicSoundService::HandleMicRemoved(std::nullptr_t, std::nullptr_t) {
  Vorlan::MutexLock open(open_mutex_);
  CloseMicphone();
}

// Matches the id exactly. An id no longer present gives a default-made info, which OpenMicphone
// passes to Start as it is.
voxa::audio_capture::AudioDeviceInfo CaptureMicSoundService::FindMicrophone(
    const std::wstring& id) {
  for (const auto& device : enumerate_->GetDeviceInfoCollection()) {
    if (device.id == id) return device;
  }
  return voxa::audio_capture::AudioDeviceInfo{};
}

void CaptureMicSoundService::OpenMicphone() {
  Vorlan::MutexLock open(open_mutex_);
  CloseMicphone();
  // A disable that overtook this open while it waited has the last word.
  if (!enabled_.load()) return;
  // Copied under mutex_ so that Start can run without it; a list request or a new choice need not
  // wait for a slow start.
  std::wstring id;
  std::wstring name;
  {
    Vorlan::MutexLock lock(mutex_);
    id = chosen_id_;
    name = chosen_name_;
  }
  const voxa::audio_capture::AudioDeviceInfo device = FindMicrophone(id);
  const std::string utf8_name = Vorlan::WideToUtf8(name);
  if (!capture_->Start(device, kCaptureMode)) {
    APP_LOG(2, "CaptureMicSoundService::OpenMicphone") << "_capture Start faild:" << utf8_name;
    Bus::PublishAsync(EVT_CAPTURE_ERROR, MakeCommonErrorMsg(ErrorCode::kMicrophoneStartFailed),
                      nullptr);
    Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kStartMicrophoneFailed, Bus::Empty{});
    // Only a server that does not answer leads to a retry. If it answers, the failure lies
    // elsewhere and the microphone stays closed until the next command.
    if (!voxa::audio_capture::SoundServerAnswers(kAnswerLimit)) WaitForSoundServer();
    return;
  }
  APP_LOG(1, "CaptureMicSoundService::OpenMicphone") << "_capture Start success:" << utf8_name;
  Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kStartMicrophoneSuccess, Bus::Empty{});
  opened_.store(true);
  // Counts from the open, so a microphone that never delivers a block is reported too, after the
  // same 5 s.
  last_callback_ms_.store(NowMs());
  stall_reported_.store(false);
  if (auto* timer = Vorlan::GetTimer()) {
    // The bound shared_ptr keeps the service alive until CloseMicphone removes the task.
    timer->AddTask(kCheckTask,
                   std::bind(&CaptureMicSoundService::PcmCallbackCheckTask, shared_from_this()),
                   kCheckInterval, false, false);
  }
  if (auto* config = Config()) {
    config->SetBool("mediaDevice.inUseMic.use", true);
    config->SetString("mediaDevice.inUseMic.id", Vorlan::WideToUtf8(id));
    config->SetString("mediaDevice.inUseMic.name", utf8_name);
  }
}

void CaptureMicSoundService::WaitForSoundServer() {
  // Read under open_mutex_, after this open's own CloseMicphone raised it. If that made it 4, the
  // waiter carries 4; a later disable makes it 5, and the queued reopen ends without effect.
  const uint64_t generation = generation_.load();
  std::weak_ptr<CaptureMicSoundService> weak = weak_from_this();
  // The waiter's thread only queues the reopen: an open ends (joins) the waiter. A pool worker
  // opens it, as for a front-end request; the shared timer thread must not wait on the server.
  // The waiter's thread never holds the service: were it the last owner, the service's end would
  // join that very thread.
  wait_ = std::make_unique<voxa::audio_capture::SoundServerWait>(
      [weak, generation] {
        if (auto* pool = Vorlan::GetThreadPool()) {
          pool->Execute([weak, generation] {
            if (auto self = weak.lock()) self->ReopenAfterWait(generation);
          });
        }
        return true;
      },
      kFirstRetry, kLongestRetry);
}

void CaptureMicSoundService::ReopenAfterWait(uint64_t generation) {
  // Tested without open_mutex_, so a disable can still slip in afterwards; OpenMicphone tests
  // enabled_ again under the lock.
  if (!enabled_.load() || generation_.load() != generation) return;
  OpenMicphone();
}

// The caller must hold open_mutex_ and must not hold mutex_. Works with nothing open as well,
// since every open begins with it.
void CaptureMicSoundService::CloseMicphone() {
  // Raised first, so a reopen already waiting in the pool finds itself out of date.
  ++generation_;
  // Joins the waiter's thread before mutex_ is taken, so the join does not hold up list requests.
  wait_.reset();
  Vorlan::MutexLock lock(mutex_);
  capture_->Stop();
  opened_.store(false);
  if (auto* timer = Vorlan::GetTimer()) timer->RemoveTask(kCheckTask);
  if (auto* config = Config()) config->SetBool("mediaDevice.inUseMic.use", false);
}

void CaptureMicSoundService::PcmCallback(const unsigned char* data, unsigned size,
                                         unsigned long format, unsigned channels, unsigned rate) {
  // Any call counts as a sign of life, even one with no bytes.
  last_callback_ms_.store(NowMs());
  auto frame = std::make_shared<AudioFrame>();
  frame->format = static_cast<uint32_t>(format);
  frame->channels = channels;
  frame->rate = rate;
  frame->data = std::make_shared<std::string>(reinterpret_cast<const char*>(data), size);
  Bus::Publish(MEDIA_MIC_PCM, frame, nullptr);
}

void CaptureMicSoundService::PcmCallbackCheckTask() {
  if (!opened_.load()) return;
  const int64_t elapsed = NowMs() - last_callback_ms_.load();
  // With the last block at 10000 ms, a check at 15000 sees 5000 and stays quiet, and one at 15100
  // sees 5100 and reports. Checks after that stop at the flag until sound returns and this branch
  // clears it. A block arriving between the two reads can make the difference negative, which
  // counts as fresh.
  if (elapsed < 0 || elapsed <= kStallMs) {
    stall_reported_.store(false);
    return;
  }
  // One report per stall: a dead microphone would otherwise send ten errors a second.
  if (stall_reported_.exchange(true)) return;
  APP_LOG(1, "CaptureMicSoundService::PcmCallbackCheckTask") << "麦克风采集超时";
  Bus::PublishAsync(EVT_CAPTURE_ERROR, MakeCommonErrorMsg(ErrorCode::kMicrophoneCaptureError),
                    nullptr);
  Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kCaptureMicrophoneTimeout, Bus::Empty{});
}
